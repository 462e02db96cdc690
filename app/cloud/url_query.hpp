// Query strings of the cloud requests: form-encoded pairs in the order
// given.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::cloud {

using QueryPair = std::pair<std::string_view, std::string>;

// "?a=1&b=x%20y", or "" for no pairs. Unreserved characters stay as they
// are; every other byte is written %XX.
std::string query_string(const std::vector<QueryPair>& pairs);

}  // namespace zarn::cloud
