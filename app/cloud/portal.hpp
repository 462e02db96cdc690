// Toolbox portal windows: the seven pages, the web session of the two pages
// on the toolbox site, the local toolbox windows over our own page, the
// child windows the site opens, the navigation rules of each kind of window
// and the allow-list of the local windows' commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "cloud/cloud.hpp"
#include "cloud/server_requests.hpp"
#include "model/extension_records.hpp"
#include "shell/shell.hpp"

namespace zarn::cloud {

inline constexpr std::string_view toolbox_local_prefix = "toolbox-portal-local-";
inline constexpr std::string_view toolbox_support_label = "toolbox-portal-local-support";

inline constexpr std::string_view portal_window_refused_text = "当前窗口不能打开此工具箱入口。";
inline constexpr std::string_view toolbox_service_url_invalid_text = "工具箱服务地址无效。";
inline constexpr std::string_view toolbox_site_unconfigured_text =
    "当前开发环境尚未配置工具箱页面，请切换到对应的 UAT 或正式客户端。";
inline constexpr std::string_view toolbox_page_url_invalid_text = "工具箱页面地址无效。";
inline constexpr std::string_view toolbox_session_expired_text = "工具箱网页会话已到期，请重新登录客户端后打开。";
inline constexpr std::string_view calling_window_url_invalid_text = "客户端窗口地址无效。";
inline constexpr std::string_view toolbox_window_failed_text = "无法打开工具箱窗口。";
inline constexpr std::string_view toolbox_window_focus_failed_text = "无法切换到工具箱窗口。";
inline constexpr std::string_view portal_log_target = "zarn_shopdesk::cloud::portal";
inline constexpr std::string_view child_window_failed_message = "无法打开工具箱业务子窗口";

// Whether the window `label` may call `command`: only the local toolbox
// windows, each for the few commands its page uses.
bool toolbox_window_allows(std::string_view label, std::string_view command) noexcept;

enum class PortalKind : std::uint8_t { Site, Local, External };

struct PortalPageInfo {
  std::string_view id;     // "order", "online-support", ...
  std::string_view title;  // the window title
  PortalKind kind;
  std::string_view path;   // on the toolbox site (site pages only)
};
PortalPageInfo portal_page_info(model::PortalPage page) noexcept;

// Navigation tests of the portal windows.
bool same_origin_url(std::string_view url, std::string_view reference);
bool is_portal_page(std::string_view url, std::string_view site_base);
bool is_payment_page(std::string_view url);

struct PortalSession {
  std::string site_base;  // an origin
  std::string script;     // the session script
  std::string account;    // the expected account
  std::uint64_t generation = 0;
};

Result<std::string> toolbox_site_base(std::string_view user_base_url);
std::string portal_session_script(std::string_view site_base, std::string_view token, const Json& user_info);
std::string local_window_script(std::string_view origin, std::string_view account, std::string_view section);
// Blocking: reads the user's data with the toolbox token for a fresh web session.
Result<PortalSession> portal_session_url(const Cloud& cloud, std::string_view expected_account);

// The whole command: the caller's rule, the device checks, the session for
// site pages and the window, opened or brought to the front.
asio::awaitable<Result<void>> open_toolbox_portal(shell::App& app, std::string calling_label, Cloud cloud,
                                                  std::string expected_account, model::PortalPage page);

// A site page's (or payment window's) request for a new window: a portal
// page gets its own child window, anything else nothing. Main thread.
void on_portal_new_window(shell::App& app, const PortalSession& session, std::string_view url);

}  // namespace zarn::cloud
