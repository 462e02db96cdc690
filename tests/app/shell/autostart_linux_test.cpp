// The Linux autostart entry: the XDG desktop entry and its Hidden key.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/autostart.hpp"
#include "temp_state.hpp"

namespace {

using namespace platform;

// Checks how an Exec argument is quoted, then takes one entry through enable, two hand edits and a
// repeated disable under a home folder of its own.
TEST(Autostart, ExecQuotesWhatTheEntryFormatReserves) {
  EXPECT_EQ(autostart::quote_exec_argument("/opt/a b/zarn"), "\"/opt/a b/zarn\"");
  // Inside the outer quotes, the double quote, dollar sign, backtick and backslash each gain a
  // leading backslash.
  EXPECT_EQ(autostart::quote_exec_argument("a\"b$c`d\\e"), "\"a\\\"b\\$c\\`d\\\\e\"");
}

TEST(Autostart, HiddenOnlyCountsInsideTheDesktopEntryGroup) {
  test_support::TempHome home;
  const std::vector<std::string> args = {"--tray"};
  ASSERT_TRUE(autostart::enable("com.example.test", "Test", "/bin/true", args));
  auto path = autostart::entry_path("com.example.test");
  ASSERT_TRUE(path);
  // Appending keeps the entry that enable wrote, so this Hidden line falls under a later group and
  // must not count.
  std::ofstream(*path, std::ios::app) << "[Desktop Action x]\nHidden=true\n";
  EXPECT_EQ(autostart::is_enabled("com.example.test", "Test"), true);
  // The spaces around the equals sign must not stop the key from being read.
  std::ofstream(*path, std::ios::trunc) << "[Desktop Entry]\nExec=/bin/true\nHidden = true\n";
  EXPECT_EQ(autostart::is_enabled("com.example.test", "Test"), false);
  ASSERT_TRUE(autostart::disable("com.example.test", "Test"));
  // Disabling an entry that is already off succeeds as well.
  ASSERT_TRUE(autostart::disable("com.example.test", "Test"));
  EXPECT_EQ(autostart::is_enabled("com.example.test", "Test"), false);
}

}  // namespace
