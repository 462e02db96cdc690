// Signature primitives for signed packages: the Ed25519 check and the
// BLAKE2b-512 digest its pre-hashed form signs, and the signing itself for
// the programs that make signed packages to test the check with. Linux only
// for now.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace platform {

using Blake2b512Digest = std::array<std::uint8_t, 64>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;
// A private key in its 32-byte seed form.
using Ed25519Seed = std::array<std::uint8_t, 32>;

// None only when the crypto library fails.
std::optional<Blake2b512Digest> blake2b_512(std::span<const std::uint8_t> data) noexcept;

// True only for a valid signature of `message` under `key`.
bool ed25519_verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                    const Ed25519Signature& signature) noexcept;

// The public key and a signature of `message` for the private key `seed`;
// none only when the crypto library fails.
std::optional<Ed25519PublicKey> ed25519_public_key(const Ed25519Seed& seed) noexcept;
std::optional<Ed25519Signature> ed25519_sign(const Ed25519Seed& seed, std::span<const std::uint8_t> message) noexcept;

}  // namespace platform
