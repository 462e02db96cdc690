/*
 * Reads a whole text as a decimal number; an empty, signed, padded or overflowing one, or one with
 * other characters, gives none.
 */
#include "shell/self_update/transfer.hpp"

#include <charconv>

namespace zarn::shell::self_update {

std::optional<std::uint64_t> digits_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace zarn::shell::self_update
