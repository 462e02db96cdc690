// Absolute web addresses as the portal and download checks read them:
// scheme and host in lower case, a port only when it is not the scheme's
// default, and whether a query or fragment was written at all (an empty
// "?" still counts). Parsing is libcurl's; what it cannot parse is no URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::cloud {

struct Url {
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;
  std::optional<std::uint16_t> port;  // none: the scheme's default (or none)
  std::string path;                   // "/" at least for http(s)
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;

  // scheme://host[:port]
  std::string origin() const;
  // The address written back as text.
  std::string text() const;
};

std::optional<Url> parse_url(std::string_view text);

}  // namespace zarn::cloud
