// The strict JSON reader, both with and without refusing a duplicated key,
// and the writer on whatever it accepts: the two readings agree, and what is
// written reads back as the same value and the same text.
#include "desktop_core/json.hpp"
#include "support.hpp"

namespace {

namespace json = desktop_core::json;

template <class J>
void check_round_trip(const J& value, std::expected<J, json::ParseError> (*parse)(std::string_view, json::ParseOptions)) {
  const std::string text = json::write(value);
  const auto again = parse(text, {.refuse_duplicate_keys = true});
  fuzz::require(again.has_value(), "written text does not read back");
  fuzz::require(*again == value, "written text reads back as another value");
  fuzz::require(json::write(*again) == text, "writing is not stable");
}

template <class J>
void check(std::string_view text, std::expected<J, json::ParseError> (*parse)(std::string_view, json::ParseOptions)) {
  const auto loose = parse(text, {});
  const auto strict = parse(text, {.refuse_duplicate_keys = true});
  if (strict) {
    fuzz::require(loose.has_value(), "strict reading accepts what the loose one refuses");
    fuzz::require(*loose == *strict, "strict and loose readings differ");
  }
  if (!loose) {
    fuzz::require(!strict.has_value(), "loose reading refuses what the strict one accepts");
    return;
  }
  check_round_trip(*loose, parse);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  check<json::Value>(text, &json::parse);
  check<json::Ordered>(text, &json::parse_ordered);
  return 0;
}
