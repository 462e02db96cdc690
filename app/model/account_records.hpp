// Records of the toolbox account and the device link as they cross between
// the program, its saved login file and the web UI, and the release notes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_core/json.hpp"
#include "desktop_core/json_decode.hpp"

namespace model {

// The saved toolbox login; its text is stored only in protected form.
struct SavedLogin {
  std::string environment;
  std::string account_id;
  std::string account_label;
  std::string token;
  friend bool operator==(const SavedLogin&, const SavedLogin&) = default;
};

struct LoginSummary {
  std::string account_id;
  std::string account_label;
  std::string base_url;
};

enum class CloudLinkStatus { Connected, Disconnected, ReauthorizationRequired };
inline constexpr std::array<std::string_view, 3> cloud_link_status_names{"connected", "disconnected",
                                                                         "reauthorization_required"};

// The sentences that go with each link status.
inline constexpr std::string_view cloud_message_connected = "设备已授权，店铺列表已更新。";
inline constexpr std::string_view cloud_message_signed_out = "请先登录工具箱。";
inline constexpr std::string_view cloud_message_not_linked = "请使用当前工具箱账号授权设备。";
inline constexpr std::string_view cloud_message_reauthorize = "设备授权已失效，请重新授权。";

struct CloudStatus {
  std::string base_url;  // empty when nobody is signed in
  CloudLinkStatus status = CloudLinkStatus::Disconnected;
  std::string message;
  std::vector<desktop_core::json::Value> shops;    // copied from the cloud's shop reply
  std::vector<desktop_core::json::Value> targets;  // likewise
  std::map<std::string, std::string> session_profiles;  // mall id to profile id
  std::int64_t allowed_shop_count = 0;
  std::int64_t configured_shop_count = 0;
};

enum class ServiceCheckStatus { Unreachable, HttpError, Restricted, Available, Invalid };
inline constexpr std::array<std::string_view, 5> service_check_status_names{"unreachable", "httpError", "restricted",
                                                                            "available", "invalid"};

struct ServiceCheck {
  std::string request_id;  // the x-request-id sent, to find the check in the request log
  ServiceCheckStatus status = ServiceCheckStatus::Invalid;
};

enum class AccountAction {
  CaptchaGet,
  CaptchaCheck,
  LoginSms,
  RegisterSms,
  ResetSms,
  Register,
  ResetPassword,
  CheckInvite,
};
inline constexpr std::array<std::string_view, 8> account_action_names{
    "captchaGet", "captchaCheck", "loginSms", "registerSms", "resetSms", "register", "resetPassword", "checkInvite"};

struct ReleaseAnnouncement {
  std::string version;
  std::string title;
  std::string notes;
  std::int64_t published_at = 0;
  friend bool operator==(const ReleaseAnnouncement&, const ReleaseAnnouncement&) = default;
};

struct ReleasePage {
  std::vector<ReleaseAnnouncement> items;
  bool has_more = false;
  friend bool operator==(const ReleasePage&, const ReleasePage&) = default;
};

// The unprotected bytes of the saved login file: one record, then only
// white space.
desktop_core::json::Decoded<SavedLogin> read_saved_login(std::string_view text);
std::string write_saved_login(const SavedLogin& login);

desktop_core::json::Ordered to_json(const LoginSummary& summary);
// No valid login is the JSON literal null.
desktop_core::json::Ordered to_json(const std::optional<LoginSummary>& summary);
desktop_core::json::Ordered to_json(const CloudStatus& status);
desktop_core::json::Ordered to_json(const ServiceCheck& check);

desktop_core::json::Decoded<AccountAction> read_account_action(const desktop_core::json::Value& value);

desktop_core::json::Decoded<ReleaseAnnouncement> read_release_announcement(const desktop_core::json::Value& value);
desktop_core::json::Decoded<ReleasePage> read_release_page(const desktop_core::json::Value& value);
desktop_core::json::Ordered to_json(const ReleaseAnnouncement& announcement);
desktop_core::json::Ordered to_json(const ReleasePage& page);

}  // namespace model
