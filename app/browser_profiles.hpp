// The browser-profile store's paths and its read-write open with the
// column migration. The profile operations themselves build on this.
#pragma once

#include <filesystem>
#include <string_view>

#include "blocking.hpp"
#include "cloud/cloud.hpp"
#include "desktop_core/sqlite.hpp"

namespace zarn::app {

inline constexpr std::string_view browser_profiles_failed_text = "无法访问本机浏览器配置，请稍后重试。";
inline constexpr int browser_profiles_busy_timeout_ms = 5000;
inline constexpr std::size_t browser_profiles_gate_limit = 1;

struct BrowserProfiles {
  std::filesystem::path database_path;
  std::filesystem::path profiles_folder;
  BlockingGate gate;
};

BrowserProfiles browser_profiles_state(const std::filesystem::path& data_folder);
cloud::Result<desktop_core::sql::Connection> open_browser_profiles_db(const BrowserProfiles& profiles);
// Whether the owner has a profile of that id; a missing row is false.
cloud::Result<bool> browser_profile_exists(const BrowserProfiles& profiles, std::string_view owner_key,
                                           std::string_view profile_id);

}  // namespace zarn::app
