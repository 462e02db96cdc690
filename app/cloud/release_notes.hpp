// The desktop release notes of the multistore service, page by page, the
// service check that probes the same endpoint, and the version helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/cloud.hpp"
#include "cloud/server_requests.hpp"
#include "model/account_records.hpp"

namespace zarn::cloud {

inline constexpr std::string_view release_notes_unavailable_text = "暂时无法读取更新记录，请稍后重试。";
inline constexpr std::string_view release_notes_invalid_text = "更新记录格式无效，请稍后重试。";
inline constexpr std::size_t max_release_version_bytes = 20;
inline constexpr unsigned max_release_version_part = 65535;

Result<HttpRequest> fetch_release_notes(const Cloud& cloud, std::uint32_t page);
Result<model::ReleasePage> read_release_page(const Cloud& cloud, std::uint32_t page);
// Every outcome of the probe is a status; only an unbuildable client is an error.
Result<model::ServiceCheck> check_service(const Cloud& cloud);

std::optional<std::string> parse_release_version(std::string_view text);
// The version text and the test package's download address.
std::optional<std::pair<std::string, std::string>> package_version_url(std::string_view text);

}  // namespace zarn::cloud
