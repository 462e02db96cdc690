/*
 * Checks the logger that the native host puts in front of the diagnostic writer: which records it
 * accepts, what it does when a write fails and how event texts are built. The first two tests log
 * into a temporary folder and read the category's text back, so they cover the whole path from a
 * log call to the file. The last test touches no files and compares the event builders' strings
 * directly.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop_core/diagnostic_file.hpp"
#include "diagnostic_logs.hpp"
#include "native_host/diagnostics.hpp"
#include "platform/process.hpp"
#include "temp_state.hpp"

namespace {

namespace fs = std::filesystem;
using native_host::LogLevel;

TEST(HostLogger, WritesOnlyItsTargetFromInfoUp) {
  test_support::TempHome home;
  const fs::path logs = home.root() / "logs";
  native_host::HostLogger logger(logs);
  logger.log(LogLevel::Debug, native_host::host_log_target, "event=debug_line");
  logger.log(LogLevel::Trace, native_host::host_log_target, "event=trace_line");
  logger.log(LogLevel::Info, "another_target", "event=foreign_line");
  // Neither building the logger nor a refused record may create the folder. This check has to come
  // before the first accepted line, which does create it.
  EXPECT_FALSE(fs::exists(logs));  // nothing accepted, nothing touched

  logger.log(LogLevel::Info, native_host::host_log_target, "event=native_host_started protocol=1.0");
  logger.log(LogLevel::Warn, native_host::host_log_target, "event=w");
  logger.log(LogLevel::Error, native_host::host_log_target, "event=e");

  std::istringstream lines(test_support::diagnostic_text(logs, "plugin-messaging"));
  std::vector<std::string> tails;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.find("][native_host]["), std::string::npos) << line;
    // The searched text is 15 characters long. Cutting behind it removes the date and time, which
    // come from the real clock here and cannot be compared.
    tails.push_back(line.substr(line.find("][native_host][") + 15));
  }
  const std::string pid = std::to_string(platform::current_pid());
  EXPECT_EQ(tails, (std::vector<std::string>{"INFO] pid=" + pid + " event=native_host_started protocol=1.0",
                                             "WARN] pid=" + pid + " event=w", "ERROR] pid=" + pid + " event=e"}));
}

TEST(HostLogger, EachFailedWriteSaysSoOnStderrAndLaterOnesAreTried) {
  test_support::TempHome home;
  const fs::path logs = home.root() / "logs";
  // With a file in the folder's place, each write fails.
  std::ofstream(logs) << "a file where the logs folder belongs";
  native_host::HostLogger logger(logs);

  ::testing::internal::CaptureStderr();
  logger.log(LogLevel::Info, native_host::host_log_target, "event=one");
  logger.log(LogLevel::Warn, native_host::host_log_target, "event=two");
  const std::string text = ::testing::internal::GetCapturedStderr();
  // One notice for each lost line, without the event text or the cause. The log calls return
  // normally, so a failed diagnostic does not stop the host.
  EXPECT_EQ(text, "Native Host diagnostics write failed\nNative Host diagnostics write failed\n");

  // Clearing the path is enough for the same logger to recover.
  fs::remove(logs);
  logger.log(LogLevel::Info, native_host::host_log_target, "event=three");
  EXPECT_NE(test_support::diagnostic_text(logs, "plugin-messaging").find(" event=three\n"), std::string::npos);
}

TEST(HostLogger, EventLinesRenderOptionalValuesLikeTheirReaders) {
  // An optional value is printed as None or wrapped as Some(3), while a plain bool or text stands
  // bare. The texts are compared whole, so the order of the fields counts too.
  EXPECT_EQ(native_host::events::task_reply("SYNC_OVERVIEW", "-", true, "OK", std::nullopt),
            "event=native_task_reply direction=plugin_to_desktop action=SYNC_OVERVIEW request_id=- ok=true code=OK "
            "submitted_count=None");
  EXPECT_EQ(native_host::events::reply_received("-", false, "UNRECOGNIZED", true),
            "event=native_reply_received direction=plugin_to_desktop request_id=- ok=false code=UNRECOGNIZED "
            "logged_in=Some(true)");
  EXPECT_EQ(native_host::events::compliance_sent("-", "100", "200", 3, std::nullopt, true, false),
            "event=native_query_sent direction=desktop_to_plugin request_id=- action=UPLOAD_COMPLIANCE subject_id=100 "
            "mall_id=200 template_count=Some(3) spu_count=None has_condition_snapshot=true has_toolbox_token=false");
  EXPECT_EQ(native_host::events::registration_rejected(platform::IoKind::UnexpectedEof),
            "event=native_host_rejected reason=registration_invalid_or_unreadable io_kind=UnexpectedEof");
}

}  // namespace
