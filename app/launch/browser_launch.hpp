// Opening one managed browser profile: which program starts on which page,
// or which pre-fill request is stored instead, and the hand-over records the
// native host later redeems. The seams (discovery, the extension state of a
// folder, the process start) are passed in so the whole decision runs in
// tests without a browser.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cloud/cloud.hpp"
#include "desktop_core/sqlite.hpp"
#include "desktop_core/state.hpp"
#include "model/browser_records.hpp"
#include "profiles/browser_profiles.hpp"
#include "profiles/extension_state.hpp"

namespace zarn::app {

inline constexpr std::string_view plugin_not_connected_text = "请在对应浏览器中启用 Temu 插件，刷新连接后重试。";
inline constexpr std::string_view prefill_unsupported_text = "当前预填支持中国大陆手机号，请在对应浏览器中手动登录。";
inline constexpr std::string_view prefill_needs_extension_text = "请先安装并启用支持预填的 Temu 插件。";
inline constexpr std::string_view extension_still_missing_text =
    "仍未检测到兼容的Valtmoren登录插件，请在刚打开的独立浏览器中安装并启用后再检测。";
inline constexpr std::string_view vendor_client_spawn_failed_text =
    "无法启动浏览器客户端，请检查安装状态，或从 Windows 开始菜单打开。";
inline constexpr std::string_view browser_missing_text = "未检测到浏览器，请安装后重新检测。";
inline constexpr std::string_view profile_directory_failed_text = "无法创建独立浏览器目录。";
inline constexpr std::string_view browser_spawn_failed_text = "无法打开浏览器，请检查安装状态。";

// The host's native-messaging name; a browser started on a managed profile
// finds `<user-data>/NativeMessagingHosts/<name>.json`.
inline constexpr std::string_view native_host_name = "com.zarn.shopdesk";
inline constexpr std::string_view native_host_file_name = "zarn-temu-native-host";
inline constexpr std::string_view login_page_file_name = "desktop-login.html";

// The three start pages besides the setup page.
std::string seller_centre_home_page();
std::string seller_centre_login_page();
std::string login_ticket_page(std::string_view ticket);

struct LaunchServices {
  // The executable of a browser or vendor client kind, if installed.
  std::function<std::optional<std::filesystem::path>(model::Browser)> discover;
  // The managed extension's state in a user-data folder.
  std::function<model::OfficialPluginStatus(const std::filesystem::path&)> install_state;
  // One extension's entry in a user-data folder's preferences.
  std::function<ExtensionPreferences(const std::filesystem::path&, std::string_view)> read_preferences;
  // Starts a program detached (see platform/process_start.hpp).
  std::function<cloud::Result<void>(const std::filesystem::path&, std::span<const std::string>,
                                    const std::optional<std::filesystem::path>&)>
      start;
  // The installed native host the manifest names.
  std::filesystem::path native_host;
};

// The services of the running program: discovery, the profile's
// preferences and a real detached start; the host beside this executable
// (test builds may name another through SHOPDESK_TEST_NATIVE_HOST).
LaunchServices system_launch_services();

// Where a Chromium browser of this folder looks for the host: the file name
// and the manifest text. The host's own registration file, when it has one,
// is the manifest (with the host's absolute path); otherwise one that allows
// the built-in extension origins.
struct NativeHostManifest {
  std::string file_name;
  std::string text;
};
NativeHostManifest native_host_manifest(const std::filesystem::path& host);
cloud::Result<void> write_native_host_manifest(const std::filesystem::path& user_data,
                                               const std::filesystem::path& host);

// The profile's log fields.
struct LaunchLogContext {
  std::string profile;  // "Some(<uuid>)" or "None"
  std::string browser;
  std::string intent;   // the requested intent's debug name
};
std::string profile_log_value(std::string_view profile_id);

// Whether the profile's stored seller account is a mainland-China mobile
// number (the one form pre-fill supports).
cloud::Result<bool> read_profile_account(desktop_core::sql::Connection& db, std::string_view owner_key,
                                         std::string_view profile_id);

struct BrowserTarget {
  model::ProfileLaunchMode mode = model::ProfileLaunchMode::Manual;
  std::optional<std::string> page;  // none: the extension setup page
};
// `intent` is open, manual, confirmExtension or prefill.
cloud::Result<BrowserTarget> resolve_browser_target(desktop_core::sql::Connection& db, const LaunchServices& services,
                                                    std::string_view owner_key, std::string_view profile_id,
                                                    std::int64_t login_expiry, const std::filesystem::path& folder,
                                                    model::Browser kind, model::BrowserOpen intent);

cloud::Result<void> schedule_profile_prefill(desktop_core::sql::Connection& db, std::string_view owner_key,
                                             std::string_view profile_id, std::int64_t login_expiry,
                                             const LaunchLogContext& context);

cloud::Result<model::ProfileLaunchMode> launch_browser_profile(const BrowserProfiles& profiles,
                                                               const desktop_core::StateStore& store,
                                                               const LaunchServices& services,
                                                               std::string_view owner_key, std::int64_t login_expiry,
                                                               std::int64_t id, model::BrowserOpen intent);
// An absent intent is "open".
cloud::Result<model::ProfileLaunchMode> open_browser_profile_as_owner(
    const BrowserProfiles& profiles, const desktop_core::StateStore& store, const LaunchServices& services,
    std::string_view owner_key, std::int64_t login_expiry, std::int64_t id, std::optional<model::BrowserOpen> intent);

}  // namespace zarn::app
