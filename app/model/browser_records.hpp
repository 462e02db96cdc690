// Records and names with which the web UI manages browser profiles, opens
// browsers, links shops to a profile and sees each profile's extension.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_core/json.hpp"
#include "desktop_core/json_decode.hpp"

namespace model {

enum class Browser { Chrome, Edge, Browser360, Ziniao, Zhanfu };
inline constexpr std::array<std::string_view, 5> browser_names{"chrome", "edge", "browser360", "ziniao", "zhanfu"};

enum class BrowserOpen { Open, Login, Manual, ConfirmExtension, Prefill, Extensions };
inline constexpr std::array<std::string_view, 6> browser_open_names{"open",    "login",   "manual",
                                                                    "confirmExtension", "prefill", "extensions"};

enum class ProfileLaunchMode { Manual, Assisted, Setup, Prefill, PrefillConnected, ManualInBrowser, VendorClient };
inline constexpr std::array<std::string_view, 7> profile_launch_mode_names{
    "manual", "assisted", "setup", "prefill", "prefillConnected", "manualInBrowser", "vendorClient"};

enum class OfficialPluginStatus { Enabled, Disabled, Missing, Unknown };
inline constexpr std::array<std::string_view, 4> official_plugin_status_names{"enabled", "disabled", "missing",
                                                                              "unknown"};

enum class ExtensionSource { Managed, DragInstalled, External, Disabled, Missing, Unknown };
inline constexpr std::array<std::string_view, 6> extension_source_names{"managed",  "dragInstalled", "external",
                                                                        "disabled", "missing",       "unknown"};

enum class DownloadKind { Plugin, Client };
inline constexpr std::array<std::string_view, 2> download_kind_names{"plugin", "client"};

// The `input` argument of `save_browser_profile`.
struct ProfileInput {
  std::optional<std::int64_t> id;  // none: a new profile
  Browser browser = Browser::Chrome;
  std::string account;
  std::string password;  // handed to the profile store, which keeps it protected
  friend bool operator==(const ProfileInput&, const ProfileInput&) = default;
};

// An element of the `shops` argument of `cloud_bind_browser`.
struct BrowserShopInput {
  std::uint8_t platform = 0;
  std::string mall_id;
  std::string subject_id;
  friend bool operator==(const BrowserShopInput&, const BrowserShopInput&) = default;
};

struct BrowserProfileRecord {
  std::int64_t id = 0;
  std::string browser;  // as stored with the profile
  std::string account_label;
  std::string profile_id;
  OfficialPluginStatus official_plugin = OfficialPluginStatus::Unknown;
  bool official_port = false;  // a live plug-in query port exists for the profile
};

struct BrowserManagementView {
  std::vector<BrowserProfileRecord> profiles;
  bool chrome = false;
  bool edge = false;
  bool browser360 = false;
  bool ziniao = false;
  bool zhanfu = false;
};

struct ExtensionProfileStatus {
  std::int64_t id = 0;
  std::string browser;
  std::string account_label;
  ExtensionSource source = ExtensionSource::Unknown;
  // Only written for a drag-installed extension; none when unreadable.
  std::optional<std::string> directory_version;
};

desktop_core::json::Decoded<Browser> read_browser(const desktop_core::json::Value& value);
desktop_core::json::Decoded<BrowserOpen> read_browser_open(const desktop_core::json::Value& value);
desktop_core::json::Decoded<DownloadKind> read_download_kind(const desktop_core::json::Value& value);

desktop_core::json::Decoded<ProfileInput> read_profile_input(const desktop_core::json::Value& value);
desktop_core::json::Decoded<BrowserShopInput> read_browser_shop_input(const desktop_core::json::Value& value);
// Must be an array; an empty one is an empty list.
desktop_core::json::Decoded<std::vector<BrowserShopInput>> read_browser_shop_inputs(
    const desktop_core::json::Value& value);

desktop_core::json::Ordered to_json(const BrowserShopInput& shop);
desktop_core::json::Ordered to_json(std::span<const BrowserShopInput> shops);
// The bare string, not an object.
desktop_core::json::Ordered to_json(ProfileLaunchMode mode);
desktop_core::json::Ordered to_json(const BrowserProfileRecord& record);
desktop_core::json::Ordered to_json(const BrowserManagementView& view);
desktop_core::json::Ordered to_json(const ExtensionProfileStatus& status);
desktop_core::json::Ordered to_json(std::span<const ExtensionProfileStatus> statuses);

}  // namespace model
