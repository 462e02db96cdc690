// JSON reading and writing shared by both programs.
//
// Two value types: `Value` keeps object members sorted by key (byte order),
// which is the form every object the host builds goes out in; `Ordered`
// keeps members in insertion order, for records written in declared order.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace desktop_core::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

enum class ParseErrorKind {
  Eof,      // the input ended too early (empty, blank, truncated)
  Invalid,  // anything else: bad syntax, trailing text, BOM, duplicate key
};

struct ParseError {
  ParseErrorKind kind;
  std::string message;
};

struct ParseOptions {
  // Refuse an object that names one key twice. Otherwise the last one wins.
  bool refuse_duplicate_keys = false;
  // Read past a leading UTF-8 byte-order mark instead of refusing it, as
  // nlohmann-json's own reader does: for documents of other parties (service
  // replies, browser files) that were read that way before.
  bool skip_byte_order_mark = false;
};

// Strict reading of exactly one JSON value: only white space may follow it,
// and a leading byte-order mark is invalid. Arrays and objects nested more
// than 128 deep are invalid too, and reading stops at the first level past
// that: every value read here is safe for the library's recursive copies,
// comparisons and dumps. This is the reader for every JSON text that comes
// from outside the program.
std::expected<Value, ParseError> parse(std::string_view text, ParseOptions options = {});
std::expected<Ordered, ParseError> parse_ordered(std::string_view text, ParseOptions options = {});

// Compact text: no spaces or line breaks, raw UTF-8, control characters and
// the two JSON specials escaped. `Value` objects come out sorted by key,
// `Ordered` objects in their member order.
std::string write(const Value& value);
std::string write(const Ordered& value);

// Exact integers: true only for a JSON integer (no fraction or exponent in
// the text) that fits the range; for either value type.
template <class Json>
bool is_integer_in(const Json& value, std::int64_t min, std::int64_t max) noexcept {
  if (value.is_number_unsigned()) {
    const auto v = value.template get<std::uint64_t>();
    return max >= 0 && v <= static_cast<std::uint64_t>(max) && (min <= 0 || v >= static_cast<std::uint64_t>(min));
  }
  if (value.is_number_integer()) {
    const auto v = value.template get<std::int64_t>();
    return v >= min && v <= max;
  }
  return false;
}

// The value under a chain of object keys ({"data", "mallId"}) of either value
// type; null when a key is missing or a value on the way is not an object.
template <class Json>
const Json* find_path(const Json& value, std::initializer_list<std::string_view> keys) noexcept {
  const Json* at = &value;
  for (const std::string_view key : keys) {
    if (!at->is_object()) return nullptr;
    const auto found = at->find(key);
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return at;
}

// The same for reads that go on to test the value's kind: a JSON null
// stands for a missing value.
template <class Json>
const Json& at_path(const Json& value, std::initializer_list<std::string_view> keys) noexcept {
  static const Json null;
  const Json* found = find_path(value, keys);
  return found ? *found : null;
}

// Whether the value is there and is the string `expected`.
inline bool is_string_equal(const Value* value, std::string_view expected) noexcept {
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

}  // namespace desktop_core::json
