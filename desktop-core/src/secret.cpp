#include "desktop_core/secret.hpp"

#include <limits>

#include "desktop_core/text.hpp"
#include "platform/secret.hpp"

namespace desktop_core {
namespace {

constexpr std::size_t max_blob = std::numeric_limits<std::uint32_t>::max();

// The one conversion from the platform's failure to this layer's text.
std::unexpected<std::string> to_secret_error(platform::SecretFailure failure) {
  return std::unexpected(std::string(failure == platform::SecretFailure::ProtectFailed ? secret_protect_failed_text
                                                                                       : secret_unprotect_failed_text));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> protect_with_dpapi(std::span<const std::uint8_t> plain) {
  if (plain.size() > max_blob) return std::unexpected(std::string(secret_too_long_text));
  auto blob = platform::protect_for_current_user(plain);
  if (!blob) return to_secret_error(blob.error());
  return std::move(*blob);
}

std::expected<std::string, std::string> unprotect_with_dpapi(std::span<const std::uint8_t> blob) {
  if (blob.size() > max_blob) return std::unexpected(std::string(secret_invalid_text));
  auto plain = platform::unprotect_for_current_user(blob);
  if (!plain) return to_secret_error(plain.error());
  // The wiped buffer goes with `plain`; only a valid text leaves as a copy.
  if (!text::is_utf8(plain->bytes())) return std::unexpected(std::string(secret_not_utf8_text));
  return std::string(reinterpret_cast<const char*>(plain->bytes().data()), plain->size());
}

}  // namespace desktop_core
