// Signature primitives for signed packages: the Ed25519 check and the
// BLAKE2b-512 digest its pre-hashed form signs. Linux only for now.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace platform {

using Blake2b512Digest = std::array<std::uint8_t, 64>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// None only when the crypto library fails.
std::optional<Blake2b512Digest> blake2b_512(std::span<const std::uint8_t> data) noexcept;

// True only for a valid signature of `message` under `key`.
bool ed25519_verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                    const Ed25519Signature& signature) noexcept;

}  // namespace platform
