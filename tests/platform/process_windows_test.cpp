// Process facts on Windows: the snapshot for name and parent, the process's
// own times and command line.
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

namespace {

using platform_test::Peer;

TEST(ProcessWindows, CurrentExeIsThisAbsoluteProgram) {
  const auto exe = platform::current_exe().value();
  EXPECT_TRUE(exe.is_absolute()) << exe;
  EXPECT_EQ(exe.filename(), L"platform_tests.exe");
}

TEST(ProcessWindows, InfoOfThisProcess) {
  const auto info = platform::process_info(platform::current_pid()).value();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "platform_tests.exe");
  // No parent assertion: a program started from Linux under Wine has none.
  EXPECT_NE(info->parent_pid, platform::current_pid());
  const auto now = static_cast<std::uint64_t>(platform::unix_seconds().value());
  EXPECT_LE(info->start_time, now);
  EXPECT_GT(info->start_time, now - 24 * 3600);
  ASSERT_FALSE(info->args.empty());
  EXPECT_TRUE(info->args[0].ends_with("platform_tests.exe")) << info->args[0];
}

TEST(ProcessWindows, InfoOfAnotherProcessSplitsItsCommandLine) {
  // Browsers pass folders with spaces and quotes; the split must undo them.
  Peer peer(LR"(echo "--user-data-dir=C:\Users\Shop Owner\profiles\12\3" --no-first-run "")");
  // Under Wine a new process sets up its own command line as it starts:
  // one byte through it shows that it runs its own code.
  peer.write("x");
  ASSERT_EQ(peer.read_exact(1), "x");
  const auto info = platform::process_info(peer.pid()).value();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "platform_peer_windows.exe");
  EXPECT_EQ(info->parent_pid, platform::current_pid());
  const auto self = platform::process_info(platform::current_pid()).value();
  EXPECT_GE(info->start_time, self->start_time);
  ASSERT_EQ(info->args.size(), 5u);
  EXPECT_EQ(info->args[1], "echo");
  EXPECT_EQ(info->args[2], R"(--user-data-dir=C:\Users\Shop Owner\profiles\12\3)");
  EXPECT_EQ(info->args[3], "--no-first-run");
  EXPECT_EQ(info->args[4], "");
}

TEST(ProcessWindows, NoInfoForProcessesThatDoNotExist) {
  EXPECT_FALSE(platform::process_info(0).value());
  // Process ids are multiples of four: this one is never handed out.
  EXPECT_FALSE(platform::process_info(0xFFFFFFF3u).value());
}

}  // namespace
