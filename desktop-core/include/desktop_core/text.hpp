// UTF-8 text helpers shared by both programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace desktop_core::text {

bool is_utf8(std::span<const std::uint8_t> bytes) noexcept;
inline bool is_utf8(std::string_view s) noexcept {
  return is_utf8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Decodes the scalar value at `pos` of valid UTF-8 and advances `pos`.
char32_t next_scalar(std::string_view s, std::size_t& pos) noexcept;

// The Unicode White_Space property (not the C locale's isspace).
bool is_white_space(char32_t c) noexcept;

// Empty, or white space only.
bool is_blank(std::string_view s) noexcept;

// Without leading and trailing white space.
std::string_view trim(std::string_view s) noexcept;

// Number of Unicode scalar values.
std::size_t scalar_count(std::string_view s) noexcept;

// The longest prefix of at most `max` scalar values.
std::string_view scalar_prefix(std::string_view s, std::size_t max) noexcept;

// Two lower-case hex digits per byte.
std::string lower_hex(std::span<const std::uint8_t> bytes);

}  // namespace desktop_core::text
