/*
 * Checks, walks and trims UTF-8 text, and writes bytes as hex. is_utf8 is the strict test for
 * bytes of unknown origin. The other text functions take one code point at a time from
 * next_scalar, which checks nothing, so their answers mean something only for text that is already
 * valid UTF-8. Views returned by trim and scalar_prefix point into the caller's text and must not
 * outlive it.
 */
#include "desktop_core/text.hpp"

namespace desktop_core::text {

bool is_utf8(std::span<const std::uint8_t> bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if ((b & 0xE0) == 0xC0) {
      extra = 1;
      cp = b & 0x1Fu;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2;
      cp = b & 0x0Fu;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3;
      cp = b & 0x07u;
    } else {
      return false;
    }
    // The last byte needed is at i + extra. In a 3-byte input a 3-byte form at 0 ends at 2 and
    // passes; one starting at 1 would need index 3 and is refused.
    if (i + extra >= bytes.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const std::uint8_t c = bytes[i + k];
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    const std::uint32_t min_for_length[] = {0, 0x80, 0x800, 0x10000};
    // C0 80 decodes to 0, below the 0x80 a two-byte form must reach; ED A0 80 decodes to 0xD800, a
    // surrogate.
    if (cp < min_for_length[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Needs pos < s.size(). It moves pos forward by at least one byte and not past the end, so loops
// over it finish even on a cut-off sequence.
char32_t next_scalar(std::string_view s, std::size_t& pos) noexcept {
  const auto b = static_cast<std::uint8_t>(s[pos]);
  std::size_t extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : 3;
  std::uint32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1Fu) : extra == 2 ? (b & 0x0Fu) : (b & 0x07u);
  ++pos;
  for (; extra > 0 && pos < s.size(); --extra, ++pos) cp = (cp << 6) | (static_cast<std::uint8_t>(s[pos]) & 0x3Fu);
  return static_cast<char32_t>(cp);
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_blank(std::string_view s) noexcept { return trim(s).empty(); }

std::string_view trim(std::string_view s) noexcept {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    if (!is_white_space(next_scalar(s, next))) break;
    start = next;
  }
  // The end is found going forward, since UTF-8 is decoded from its lead bytes: end moves behind
  // each code point that is not white space. " a b " gives start 1 and end 4, so "a b"; blank text
  // leaves end at start.
  std::size_t end = start;
  std::size_t pos = start;
  while (pos < s.size()) {
    if (!is_white_space(next_scalar(s, pos))) end = pos;
  }
  return s.substr(start, end - start);
}

std::size_t scalar_count(std::string_view s) noexcept {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < s.size(); ++count) next_scalar(s, pos);
  return count;
}

std::string_view scalar_prefix(std::string_view s, std::size_t max) noexcept {
  std::size_t pos = 0;
  // Stops between code points, so a multi-byte character is kept whole or dropped; max counts code
  // points, not bytes.
  for (std::size_t n = 0; n < max && pos < s.size(); ++n) next_scalar(s, pos);
  return s.substr(0, pos);
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

}  // namespace desktop_core::text
