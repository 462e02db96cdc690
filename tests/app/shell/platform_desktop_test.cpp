// The Linux single-instance sockets and the autostart entry.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "platform/autostart.hpp"
#include "platform/instance.hpp"
#include "headless_app.hpp"
#include "temp_state.hpp"

namespace {

using namespace platform;

TEST(GlobalGuard, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  const auto name = zarn::testing::private_guard_name();
  {
    auto first = instance::GlobalGuard::acquire(name);
    ASSERT_TRUE(first);
    auto second = instance::GlobalGuard::acquire(name);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, IoKind::AlreadyExists);
  }
  EXPECT_TRUE(instance::GlobalGuard::acquire(name));
}

TEST(HandOver, ASecondStartPassesItsArgumentsAndFolder) {
  const auto identifier = zarn::testing::private_guard_name();
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<instance::SecondStart> starts;
  auto first = instance::hand_over_or_listen(identifier, {.args = {"a"}, .cwd = "/"}, [&](instance::SecondStart s) {
    std::lock_guard lock(mutex);
    starts.push_back(std::move(s));
    arrived.notify_all();
  });
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->listener);

  auto second = instance::hand_over_or_listen(identifier, {.args = {"zarn-shopdesk", "--tray", ""}, .cwd = "/tmp"}, {});
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->listener);

  std::unique_lock lock(mutex);
  arrived.wait(lock, [&] { return !starts.empty(); });
  EXPECT_EQ(starts[0].cwd, "/tmp");
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{"zarn-shopdesk", "--tray", ""}));
}

TEST(Autostart, ExecQuotesWhatTheEntryFormatReserves) {
  EXPECT_EQ(autostart::quote_exec_argument("/opt/a b/zarn"), "\"/opt/a b/zarn\"");
  EXPECT_EQ(autostart::quote_exec_argument("a\"b$c`d\\e"), "\"a\\\"b\\$c\\`d\\\\e\"");
}

TEST(Autostart, HiddenOnlyCountsInsideTheDesktopEntryGroup) {
  test_support::TempHome home;
  const std::vector<std::string> args = {"--tray"};
  ASSERT_TRUE(autostart::enable("com.example.test", "Test", "/bin/true", args));
  auto path = autostart::entry_path("com.example.test");
  ASSERT_TRUE(path);
  std::ofstream(*path, std::ios::app) << "[Desktop Action x]\nHidden=true\n";
  EXPECT_EQ(autostart::is_enabled("com.example.test"), true);
  std::ofstream(*path, std::ios::trunc) << "[Desktop Entry]\nExec=/bin/true\nHidden = true\n";
  EXPECT_EQ(autostart::is_enabled("com.example.test"), false);
  ASSERT_TRUE(autostart::disable("com.example.test"));
  ASSERT_TRUE(autostart::disable("com.example.test"));
  EXPECT_EQ(autostart::is_enabled("com.example.test"), false);
}

}  // namespace
