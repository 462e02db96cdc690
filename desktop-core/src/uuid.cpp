/*
 * Makes random version 4 UUID text in lower case and checks whether a text has the hyphenated UUID
 * shape.
 */
#include "desktop_core/uuid.hpp"

#include <array>
#include <cstdint>

#include "platform/random.hpp"

namespace desktop_core {

std::string new_uuid_v4_text() {
  std::array<std::uint8_t, 16> bytes{};
  platform::random_bytes(bytes);
  // Keeps the low four bits and forces the high ones: 0xFF becomes 0x4F, so the third group starts
  // with 4.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, the ones
    // is_hyphenated_uuid tests.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0F]);
  }
  return text;
}

// Tests the shape alone: either letter case and any version or variant pass.
bool is_hyphenated_uuid(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace desktop_core
