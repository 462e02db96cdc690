// The minisign signature format of update packages: the public key as the
// build carries it (base64 of the whole key file), the signature as the feed
// carries it (base64 of the whole signature file), and the check of both
// the package signature and the global signature over the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/signature.hpp"

namespace zarn::release_package {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  platform::Ed25519PublicKey key{};
};

enum class SignatureFault : std::uint8_t { Malformed, WrongKey, Invalid };

// Standard base64 with padding; none for anything else.
std::optional<std::string> decode_base64(std::string_view text);

// `text`: base64 of the key file (an untrusted comment line, then the key
// line), or the key line alone.
std::optional<MinisignKey> parse_minisign_key(std::string_view text);

// Checks `signature_text` (base64 of the signature file) over `message`;
// the trusted comment when both signatures hold.
std::expected<std::string, SignatureFault> verify_minisign(const MinisignKey& key,
                                                           std::span<const std::uint8_t> message,
                                                           std::string_view signature_text);

// Whether the trusted comment states `version` as one of its fields
// ("version:<version>", fields separated by tabs or spaces).
bool trusted_comment_names_version(std::string_view comment, std::string_view version);

// Both checks an update or install makes of a package: the signature holds
// under `key`, and with `version` its trusted comment names that version.
std::expected<void, std::string> verify_package(const MinisignKey& key, std::span<const std::uint8_t> package,
                                                std::string_view signature_text,
                                                std::optional<std::string_view> version);

}  // namespace zarn::release_package
