// The rule for an address the program downloads from: TLS, or plain http
// only to this computer's loopback address 127.0.0.1, where the test build's
// local servers listen. The address is judged as it is written, before any
// transfer starts.
#pragma once

#include <string_view>

namespace zarn::shell {

// "https://" with something after it, or "http://127.0.0.1" alone or
// followed by a port or a path.
inline bool download_address_allowed(std::string_view url) noexcept {
  if (url.starts_with("https://")) return url.size() > 8;
  constexpr std::string_view loopback = "http://127.0.0.1";
  if (!url.starts_with(loopback)) return false;
  const auto rest = url.substr(loopback.size());
  return rest.empty() || rest.front() == ':' || rest.front() == '/';
}

}  // namespace zarn::shell
