/*
 * Builds a request's query string by encoding each name and value straight into one growing
 * string, so that only the separators are written as they are.
 */
#include "cloud/url_query.hpp"

namespace zarn::cloud {

namespace {
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void encode_into(std::string& out, std::string_view text) {
  constexpr char digits[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      // The high four bits come first: a space, 0x20, becomes "%20".
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0f]);
    }
  }
}
}  // namespace

std::string query_string(const std::vector<QueryPair>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // out is empty only before the first pair.
    out.push_back(out.empty() ? '?' : '&');
    encode_into(out, name);
    out.push_back('=');
    encode_into(out, value);
  }
  return out;
}

}  // namespace zarn::cloud
