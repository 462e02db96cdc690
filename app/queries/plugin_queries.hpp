// Questions from the desktop program to the browser extension of one managed
// browser profile: queued as a plug-in query row for the profile's one live
// port, answered by the native-messaging host into the same row, polled,
// checked and deleted here. Every stage writes a line to the plug-in
// messaging log.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/cloud.hpp"
#include "desktop_core/json.hpp"
#include "desktop_core/plugin_query.hpp"
#include "desktop_core/state.hpp"
#include "diagnostics/task_diagnostics.hpp"
#include "profiles/browser_profiles.hpp"

namespace zarn::queries {

using cloud::Result;
using desktop_core::PluginQueryAction;
using Value = desktop_core::json::Value;

inline constexpr std::chrono::seconds plugin_query_timeout{30};
inline constexpr std::chrono::milliseconds plugin_query_poll_interval{150};
inline constexpr std::size_t max_query_shop_targets = 100;

inline constexpr std::string_view query_identity_changed_text = "桌面登录或设备授权已变更，请重新查询。";
inline constexpr std::string_view query_timeout_text = "插件查询超时。请确认所选 浏览器 中的插件在线，再重试。";
inline constexpr std::string_view query_profile_unavailable_text = "当前工具箱账号下没有这项浏览器配置。";
inline constexpr std::string_view query_profile_changed_text = "浏览器配置已变更，请重新查询。";
inline constexpr std::string_view shops_unverified_text = "无法核验选中的执行店铺，请刷新店铺后重试。";
inline constexpr std::string_view shop_chosen_twice_text = "同一店铺只能选择一次。";

// The identity a query runs under, read together under the generation's lock.
struct PluginQueryDevice {
  std::string account_id;
  std::string owner_key;
  std::uint64_t generation = 0;
};
Result<PluginQueryDevice> load_plugin_query_device(const cloud::Cloud& cloud);

// What one query's log lines share.
struct QueryContext {
  std::string request_id;
  std::string profile;  // canonical UUID text, or "-"
  std::string_view action;
  std::chrono::steady_clock::time_point start;
};
QueryContext new_query_context(std::string_view profile_id, const PluginQueryAction& action);
void log_plugin_query(const QueryContext& context, app::LogLevel level, std::string_view stage,
                      std::string_view reason);

struct PluginQueryFailure {
  std::string_view stage;
  std::string_view reason;
  std::string_view message;
};
std::expected<Value, PluginQueryFailure> parse_plugin_reply(const PluginQueryAction& action,
                                                            std::string_view request_id, const Value& reply);

// The owner-scoped steps, run under the login state: before queueing, the
// owner must have the profile and the row is created; once a reply is
// there, the owner must still have the profile and the reply must check.
Result<void> profile_query_target(const app::BrowserProfiles& profiles, std::string_view owner_key,
                                  std::string_view profile_id, const desktop_core::StateStore& store,
                                  const PluginQueryAction& action, const QueryContext& context);
Result<Value> profile_changed_event(const app::BrowserProfiles& profiles, std::string_view owner_key,
                                    std::string_view profile_id, const PluginQueryAction& action,
                                    const Value& reply, const QueryContext& context);

// Blocks until the reply, a failure or the time-out (counted from queueing).
Result<Value> run_plugin_query(const desktop_core::StateStore& store, const cloud::Cloud& cloud,
                               const app::BrowserProfiles& profiles, const PluginQueryDevice& device,
                               std::string_view profile_id, const PluginQueryAction& action,
                               std::chrono::milliseconds timeout);

// Every (subject, shop) target of a rule operation's payload must be listed
// by the extension of its profile; all profiles share one 30 s budget.
Result<void> query_plugin_shops(const cloud::Cloud& cloud, std::uint64_t generation, std::string_view account_id,
                                const Value& payload);

}  // namespace zarn::queries
