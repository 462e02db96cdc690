// Query strings of the cloud requests (form-encoded pairs in the order
// given) and the host of an address, as the messages that name it need.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::cloud {

using QueryPair = std::pair<std::string_view, std::string>;

// "?a=1&b=x%20y", or "" for no pairs. Unreserved characters stay as they
// are; every other byte is written %XX.
std::string query_string(const std::vector<QueryPair>& pairs);

// The host of an absolute URL (without port), or none when the text is no
// URL or has no host.
std::optional<std::string> url_host(std::string_view url);

}  // namespace zarn::cloud
