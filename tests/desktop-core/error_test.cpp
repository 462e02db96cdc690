/*
 * Checks the two texts a DesktopError gives: message(), a fixed sentence chosen by its code, and
 * debug(), the variant name plus any inner error. The first test builds errors from a bare code.
 * The second goes through the database() and filesystem() factories, whose inner detail must reach
 * debug() and leave message() unchanged.
 */
#include "desktop_core/error.hpp"

#include <gtest/gtest.h>

namespace {

using desktop_core::DesktopError;
using desktop_core::ErrorCode;

TEST(DesktopError, EveryVariantHasItsFixedTextAndName) {
  const std::tuple<ErrorCode, const char*, const char*> table[] = {
      {ErrorCode::Database, "Database", "本地数据库不可用"},
      {ErrorCode::Filesystem, "Filesystem", "无法访问应用数据目录"},
      {ErrorCode::NoDataDirectory, "NoDataDirectory", "缺少 Windows 本地应用数据目录"},
      {ErrorCode::UnknownApplication, "UnknownApplication", "无法识别桌面应用的存储环境"},
      {ErrorCode::InvalidSubject, "InvalidSubject", "未知主体"},
      {ErrorCode::StaleClaim, "StaleClaim", "任务不存在、归属不符或领取已失效"},
      {ErrorCode::Clock, "Clock", "系统时钟不可用"},
      {ErrorCode::DesktopAlreadyRunning, "DesktopAlreadyRunning", "桌面客户端已在运行"},
      {ErrorCode::DesktopNotRunning, "DesktopNotRunning", "请先启动桌面客户端"},
      {ErrorCode::InvalidSalesDate, "InvalidSalesDate", "请选择最近 30 天内已结束的日期"},
      {ErrorCode::SalesShopOffline, "SalesShopOffline", "当前店铺未连接，请在 Temu 后台打开该店铺"},
      {ErrorCode::PluginQueryOffline, "PluginQueryOffline", "未连接到所选浏览器的插件，请先打开该浏览器并启用插件"},
      {ErrorCode::PluginQueryAmbiguous, "PluginQueryAmbiguous", "同一浏览器配置有多个插件连接，请重新连接后重试"},
      {ErrorCode::PluginQueryStale, "PluginQueryStale", "插件查询已失效，请重新查询"},
      {ErrorCode::ComplianceCredential, "ComplianceCredential", "无法保护合规任务的工具箱登录凭据"},
  };
  for (const auto& [code, name, text] : table) {
    // Built from the code alone, so debug() is the bare variant name without parentheses, even for
    // Database and Filesystem, which can also carry an inner error.
    const DesktopError error(code);
    EXPECT_EQ(error.message(), text) << name;
    EXPECT_EQ(error.debug(), name);
  }
}

TEST(DesktopError, InnerErrorsShowInTheDebugFormOnly) {
  // SQLite codes 5 (busy) and 19 (constraint) are different failures, yet both must give the same
  // message; the code and SQLite's own text appear in debug().
  const auto busy = DesktopError::database({5, "database is locked"});
  const auto constraint = DesktopError::database({19, "UNIQUE constraint failed"});
  EXPECT_EQ(busy.message(), "本地数据库不可用");
  EXPECT_EQ(busy.message(), constraint.message());
  EXPECT_EQ(busy.debug(), R"(Database(SqliteFailure { code: 5, message: "database is locked" }))");
  const auto io = DesktopError::filesystem(platform::IoError::custom(platform::IoKind::NotFound, "gone"));
  EXPECT_EQ(io.message(), "无法访问应用数据目录");
  EXPECT_EQ(io.debug(), R"(Filesystem(Custom { kind: NotFound, error: "gone" }))");
}

}  // namespace
