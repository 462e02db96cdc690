// The browser-profile store: its paths and gate, the read-write open with
// the column migration, and the operations on the owner's profile rows.
// Every operation is scoped to one owner key; every database failure reaches
// the caller as one text, the underlying error dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "blocking.hpp"
#include "desktop_core/sqlite.hpp"
#include "model/browser_records.hpp"

namespace zarn::app {

// A value, or the one text the web UI shows.
template <class T>
using ProfileResult = std::expected<T, std::string>;

inline constexpr std::string_view browser_profiles_failed_text = "无法访问本机浏览器配置，请稍后重试。";
inline constexpr std::string_view invalid_account_text = "请填写有效的手机号或子账号邮箱。";
inline constexpr std::string_view password_too_long_text = "密码过长。";
inline constexpr std::string_view password_required_text = "请填写此 Temu 账号对应的密码。";
inline constexpr std::string_view profile_not_found_text = "当前工具箱账号下没有这项浏览器配置。";
inline constexpr std::string_view profile_deleted_text = "此浏览器配置已删除。";
inline constexpr std::string_view plugin_ports_unreadable_text = "暂无法读取正式插件连接状态。";

inline constexpr int browser_profiles_busy_timeout_ms = 5000;
inline constexpr std::size_t browser_profiles_gate_limit = 1;
inline constexpr std::size_t max_profile_password_bytes = 1024;
inline constexpr std::size_t max_profile_email_bytes = 254;
inline constexpr std::size_t min_mobile_digits = 7;
inline constexpr std::size_t max_mobile_digits = 15;

// Paths of browser-profiles.sqlite3 and the browser-profiles folder, and the
// profiles gate (limit 1) that the profile commands share.
struct BrowserProfiles {
  std::filesystem::path database_path;
  std::filesystem::path profiles_folder;
  BlockingGate gate;
};

BrowserProfiles browser_profiles_state(const std::filesystem::path& data_folder);
// Read-write, creating the file when missing, migrated to the current columns.
ProfileResult<desktop_core::sql::Connection> open_browser_profiles_db(const BrowserProfiles& profiles);
// Read-only, never creating or migrating the file.
ProfileResult<desktop_core::sql::Connection> open_browser_profiles_read_only(const BrowserProfiles& profiles);
// Start-up: migrates, and empties the log-in ticket and pre-fill tables.
ProfileResult<void> init_browser_profiles(const BrowserProfiles& profiles);
ProfileResult<bool> browser_profile_exists(const BrowserProfiles& profiles, std::string_view owner_key,
                                           std::string_view profile_id);
// browser-profiles/<id>/<revision>: the user-data folder of one revision.
std::filesystem::path browser_profile_directory(const BrowserProfiles& profiles, std::int64_t id,
                                                std::int64_t revision);

// Where each requested kind's executable is; kinds not found are absent.
std::map<model::Browser, std::filesystem::path> discover_browser_executables(std::span<const model::Browser> kinds);

// The label shown for an account: none when it is neither a sub-account
// e-mail nor a mobile number. The account is taken as given (trimmed).
std::optional<std::string> profile_account_label(std::string_view account);

// Saves a new, claimed or edited profile; its id.
ProfileResult<std::int64_t> upsert_browser_profile(const BrowserProfiles& profiles, std::string_view owner_key,
                                                   const model::ProfileInput& input);
ProfileResult<void> remove_browser_profile(const BrowserProfiles& profiles, std::string_view owner_key,
                                           std::int64_t id);

// The owner's profiles, highest id first, with their extension state, live
// ports and the browsers found on this computer.
ProfileResult<model::BrowserManagementView> list_browser_profiles(const BrowserProfiles& profiles,
                                                                  std::string_view owner_key,
                                                                  const std::set<std::string>& live_profiles);
// The live plug-in ports from the state database, then the listing.
ProfileResult<model::BrowserManagementView> load_browser_management(const std::filesystem::path& state_path,
                                                                    const BrowserProfiles& profiles,
                                                                    std::string_view owner_key);

}  // namespace zarn::app
