// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

std::string base64_encode(std::span<const std::uint8_t> data);

// The bytes of a text in the one canonical form only: padded to a multiple
// of four, nothing outside the alphabet (no white space), and zero bits in
// the last character's unused part. Anything else is none.
std::optional<std::vector<std::uint8_t>> base64_decode_canonical(std::string_view text);

}  // namespace platform
