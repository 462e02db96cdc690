// The device authorization row of the state database and the helpers the
// login code needs from it: the stored device token of a login, and the
// clean-up of dispatch tasks and plug-in queries when a session ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud.hpp"
#include "desktop_core/error.hpp"
#include "desktop_core/sqlite.hpp"

namespace zarn::cloud {

inline constexpr std::string_view device_config_failed_text = "无法访问本机设备配置。";
inline constexpr int desktop_cloud_busy_timeout_ms = 3000;

Result<desktop_core::sql::Connection> ensure_desktop_cloud_row(const std::filesystem::path& store_path);

// The device authorization row as stored.
struct DeviceLinkRow {
  std::string base_url;
  std::string account_id;
  std::optional<std::vector<std::uint8_t>> token;  // the protected device token; none while not paired
  std::string install_id;
  std::optional<std::string> device_id;
};
// The row, made first when missing; device_config_failed_text when it can't be read.
Result<DeviceLinkRow> read_device_link_row(const std::filesystem::path& store_path);
// The device token stored for this service and account, if any.
Result<std::optional<std::string>> load_device_token(const std::filesystem::path& store_path, std::string_view base_url,
                                                     std::string_view account_id);
desktop_core::Result<void> cancel_dispatch_and_queries(const std::filesystem::path& store_path);

}  // namespace zarn::cloud
