// Absolute web addresses as the portal and download checks read them:
// scheme and host in lower case, a port only when it is not the scheme's
// default, and whether a query or fragment was written at all (an empty
// "?" still counts). Parsing is libcurl's; what it cannot parse is no URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Percent-encoding of UTF-8 text: the unreserved characters (A-Z a-z 0-9
// - . _ ~) stay as they are; every other byte is written %XX.
std::string percent_encode(std::string_view text);

// Query strings of the cloud requests: form-encoded pairs in the order given.
using QueryPair = std::pair<std::string_view, std::string>;

// "?a=1&b=x%20y", or "" for no pairs; names and values percent-encoded.
std::string query_string(const std::vector<QueryPair>& pairs);

}  // namespace zarn::cloud
