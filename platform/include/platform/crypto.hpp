// Hash primitives.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest comes back by value as 32 raw bytes, not hex text.
Sha256Digest sha256(std::span<const std::uint8_t> data) noexcept;

}  // namespace platform
