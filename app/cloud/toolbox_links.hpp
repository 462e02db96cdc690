// Addresses that leave the program from the toolbox windows: help-centre
// articles, the four fixed outside pages, the installer and plug-in
// downloads (the plug-in by its latest version from the user service), and
// the help centre's notice lists. Everything is opened by the system's
// default handler; the program downloads nothing itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "cloud/cloud.hpp"
#include "cloud/server_requests.hpp"
#include "model/browser_records.hpp"
#include "model/extension_records.hpp"
#include "shell/runtime.hpp"

namespace zarn::cloud {

inline constexpr std::string_view article_refused_text = "该内容没有可打开的工具箱原文链接。";
inline constexpr std::string_view browser_open_failed_text = "无法打开浏览器，请稍后重试。";
inline constexpr std::string_view account_service_url_invalid_text = "账号服务地址无效。";
inline constexpr std::string_view plugin_login_expired_text = "工具箱登录已失效，请重新登录后下载插件。";
inline constexpr std::string_view plugin_version_missing_text = "未查到 TEMU 全托插件版本，请稍后重试。";
inline constexpr std::string_view plugin_version_invalid_text = "TEMU 全托插件版本无效，请稍后重试。";
inline constexpr std::string_view download_url_invalid_text = "下载地址配置无效。";
inline constexpr std::string_view download_open_failed_text = "无法打开下载链接，请稍后重试。";
inline constexpr std::string_view help_centre_unreachable_text = "无法连接帮助中心。";
inline constexpr std::string_view help_centre_list_unreadable_text = "未能读取帮助中心列表。";

inline constexpr std::size_t notices_per_list = 5;

// The help centre's start page, character for character.
std::string help_centre_start_page();
// The address to open for `url`, or the refusal text.
Result<std::string> help_document_url(std::string_view url);
std::string destination_url(model::ToolboxDestination destination);

// Blocking: the latest plug-in version the user service names.
Result<std::string> fetch_latest_plugin_version(const Cloud& cloud);
// The same in a slot of the cloud read gate, for commands that await it.
asio::awaitable<Result<std::string>> latest_plugin_version(shell::Runtime& runtime, const Cloud& cloud);

// The download address of a kind; `plugin_version` only for the plug-in.
Result<std::string> guide_download_url(model::DownloadKind kind, std::optional<std::string_view> plugin_version);

// Blocking: the first notices of the help centre's list of that kind.
Result<Json> fetch_toolbox_documents(model::DocumentKind kind);
// The first notices of a help-centre reply's `data` array, as they came;
// its `code` is not looked at.
Result<Json> read_notice_list(const Json& reply);

}  // namespace zarn::cloud
