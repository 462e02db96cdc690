// Protection of secrets at rest for the current user. Failures are plain
// message texts: callers choose what to show or which error to raise.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace desktop_core {

inline constexpr std::string_view secret_too_long_text = "凭据过长。";
inline constexpr std::string_view secret_invalid_text = "凭据无效。";
inline constexpr std::string_view secret_protect_failed_text = "Windows 无法加密登录凭据，配置未保存。";
inline constexpr std::string_view secret_unprotect_failed_text = "Windows 无法读取设备凭据，请重新授权。";
inline constexpr std::string_view secret_not_utf8_text = "设备凭据格式无效。";

std::expected<std::vector<std::uint8_t>, std::string> protect_with_dpapi(std::span<const std::uint8_t> plain);
inline std::expected<std::vector<std::uint8_t>, std::string> protect_with_dpapi(std::string_view plain) {
  return protect_with_dpapi(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
}

// The plaintext must be UTF-8. The returned string holds the secret: callers
// wipe it (platform::secure_wipe) when they are done where that matters.
std::expected<std::string, std::string> unprotect_with_dpapi(std::span<const std::uint8_t> blob);

}  // namespace desktop_core
