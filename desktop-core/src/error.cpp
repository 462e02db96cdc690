/*
 * Turns an ErrorCode into two kinds of text: a Chinese sentence for display and the plain
 * enumerator name. Both are switches over string literals, so the returned views stay valid for
 * the whole run, and a new code needs a case in each. DesktopError builds on them: message()
 * passes on the sentence, while debug() starts from the name and adds the SQLite or I/O cause when
 * one is attached.
 */
#include "desktop_core/error.hpp"

#include <fmt/format.h>

namespace desktop_core {

std::string_view error_message(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::Database: return "本地数据库不可用";
    case ErrorCode::Filesystem: return "无法访问应用数据目录";
    case ErrorCode::NoDataDirectory: return "缺少 Windows 本地应用数据目录";
    case ErrorCode::UnknownApplication: return "无法识别桌面应用的存储环境";
    case ErrorCode::InvalidSubject: return "未知主体";
    case ErrorCode::StaleClaim: return "任务不存在、归属不符或领取已失效";
    case ErrorCode::Clock: return "系统时钟不可用";
    case ErrorCode::DesktopAlreadyRunning: return "桌面客户端已在运行";
    case ErrorCode::DesktopNotRunning: return "请先启动桌面客户端";
    case ErrorCode::InvalidSalesDate: return "请选择最近 30 天内已结束的日期";
    case ErrorCode::SalesShopOffline: return "当前店铺未连接，请在 Temu 后台打开该店铺";
    case ErrorCode::PluginQueryOffline: return "未连接到所选浏览器的插件，请先打开该浏览器并启用插件";
    case ErrorCode::PluginQueryAmbiguous: return "同一浏览器配置有多个插件连接，请重新连接后重试";
    case ErrorCode::PluginQueryStale: return "插件查询已失效，请重新查询";
    case ErrorCode::ComplianceCredential: return "无法保护合规任务的工具箱登录凭据";
  }
  // Reached for a value that matches no case. With no default label above, compilers can warn when
  // an enumerator is left out.
  return "";
}

std::string_view error_name(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::Database: return "Database";
    case ErrorCode::Filesystem: return "Filesystem";
    case ErrorCode::NoDataDirectory: return "NoDataDirectory";
    case ErrorCode::UnknownApplication: return "UnknownApplication";
    case ErrorCode::InvalidSubject: return "InvalidSubject";
    case ErrorCode::StaleClaim: return "StaleClaim";
    case ErrorCode::Clock: return "Clock";
    case ErrorCode::DesktopAlreadyRunning: return "DesktopAlreadyRunning";
    case ErrorCode::DesktopNotRunning: return "DesktopNotRunning";
    case ErrorCode::InvalidSalesDate: return "InvalidSalesDate";
    case ErrorCode::SalesShopOffline: return "SalesShopOffline";
    case ErrorCode::PluginQueryOffline: return "PluginQueryOffline";
    case ErrorCode::PluginQueryAmbiguous: return "PluginQueryAmbiguous";
    case ErrorCode::PluginQueryStale: return "PluginQueryStale";
    case ErrorCode::ComplianceCredential: return "ComplianceCredential";
  }
  return "";
}

std::string_view DesktopError::message() const noexcept { return error_message(code_); }

std::string DesktopError::debug() const {
  if (const auto* e = sqlite_error()) {
    // Doubled braces print as single ones and {:?} quotes and escapes the message, giving for
    // example Database(SqliteFailure { code: 5, message: "database is locked" }).
    return fmt::format("{}(SqliteFailure {{ code: {}, message: {:?} }})", error_name(code_), e->code, e->message);
  }
  if (const auto* e = io_error()) return fmt::format("{}({})", error_name(code_), e->debug());
  return std::string(error_name(code_));
}

}  // namespace desktop_core
