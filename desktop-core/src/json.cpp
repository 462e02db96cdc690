// The strict JSON reader and the writers. The reader is a SAX handler in
// front of nlohmann-json's own DOM builder: it tracks the keys of each open
// object to refuse duplicates (the library keeps the last one silently),
// bounds the nesting depth, and records why it stopped.
#include "desktop_core/json.hpp"

#include <unordered_set>
#include <vector>

namespace desktop_core::json {
namespace {

// Deeper documents are refused like other malformed input: nothing we read
// nests this far, and it keeps recursive consumers of a value safe.
constexpr std::size_t max_depth = 128;

template <class J>
class StrictSax {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  StrictSax(J& root, std::size_t input_size, bool refuse_duplicates)
      : dom_(root, false), input_size_(input_size), refuse_duplicates_(refuse_duplicates) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }

  bool start_object(std::size_t n) {
    if (!enter()) return false;
    keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    if (refuse_duplicates_ && !keys_.back().insert(k).second) {
      error_ = ParseError{ParseErrorKind::Invalid, "duplicate key `" + k + "`"};
      return false;
    }
    return dom_.key(k);
  }
  bool end_object() {
    keys_.pop_back();
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (!enter()) return false;
    keys_.emplace_back();
    return dom_.start_array(n);
  }
  bool end_array() {
    keys_.pop_back();
    --depth_;
    return dom_.end_array();
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::detail::exception& ex) {
    // The lexer counts the end of input as one more character read, so an
    // error found past the last byte means the text stopped too early.
    const auto kind = position > input_size_ ? ParseErrorKind::Eof : ParseErrorKind::Invalid;
    error_ = ParseError{kind, ex.what()};
    return false;
  }

  std::optional<ParseError>& error() { return error_; }

 private:
  bool enter() {
    if (++depth_ > max_depth) {
      error_ = ParseError{ParseErrorKind::Invalid, "recursion limit exceeded"};
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  std::vector<std::unordered_set<std::string>> keys_;
  std::optional<ParseError> error_;
  std::size_t input_size_;
  std::size_t depth_ = 0;
  bool refuse_duplicates_;
};

template <class J>
std::expected<J, ParseError> parse_as(std::string_view text, ParseOptions options) {
  // The library's lexer skips a mark by itself.
  if (!options.skip_byte_order_mark && text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return std::unexpected(ParseError{ParseErrorKind::Invalid, "byte order mark not allowed"});
  }
  J result;
  StrictSax<J> sax(result, text.size(), options.refuse_duplicate_keys);
  const bool ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
  if (!ok || sax.error()) {
    if (sax.error()) return std::unexpected(std::move(*sax.error()));
    return std::unexpected(ParseError{ParseErrorKind::Invalid, "invalid JSON"});
  }
  return result;
}

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text, ParseOptions options) {
  return parse_as<Value>(text, options);
}

std::expected<Ordered, ParseError> parse_ordered(std::string_view text, ParseOptions options) {
  return parse_as<Ordered>(text, options);
}

std::string write(const Value& value) { return value.dump(-1, ' ', false, Value::error_handler_t::replace); }

std::string write(const Ordered& value) { return value.dump(-1, ' ', false, Ordered::error_handler_t::replace); }

}  // namespace desktop_core::json
