#include "shell/self_update/transfer.hpp"

#include <charconv>

namespace zarn::shell::self_update {

bool allowed_url(std::string_view url) {
  if (url.starts_with("https://")) return url.size() > 8;
  constexpr std::string_view loopback = "http://127.0.0.1";
  if (!url.starts_with(loopback)) return false;
  const auto rest = url.substr(loopback.size());
  return rest.empty() || rest.front() == ':' || rest.front() == '/';
}

std::optional<std::uint64_t> digits_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace zarn::shell::self_update
