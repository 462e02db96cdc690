// The autostart commands over the session's autostart folder of the private
// HOME: one desktop entry, which starts the program hidden, and the user's
// Hidden=true in it. Windows keeps the entry in the registry, whose rules the
// platform tests check.
#include <fstream>

#include "shell_fixture.hpp"

namespace zarn::testing {
namespace {

class AutostartCommandTest : public ShellTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(app_->setup()) << app_->setup().error();
  }
  std::filesystem::path autostart_entry() const {
    return home_.root() / "config" / "autostart" / "com.zarn.shopdesk.desktop";
  }
};

TEST_F(AutostartCommandTest, AutostartIsOneEntryStartingHiddenThatItsStateFollows) {
  EXPECT_EQ(app_->command("main", "autostart_enabled").body, "false");
  EXPECT_EQ(app_->command("main", "set_autostart", R"({"enabled":false})").body, "null");
  EXPECT_EQ(app_->command("main", "set_autostart", R"({"enabled":true})").body, "null");
  EXPECT_EQ(app_->command("main", "set_autostart", R"({"enabled":true})").body, "null");
  EXPECT_EQ(app_->command("main", "autostart_enabled").body, "true");

  std::size_t entries = 0;
  for (const auto& file : std::filesystem::directory_iterator(autostart_entry().parent_path())) {
    (void)file;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  std::ifstream in(autostart_entry());
  std::string line, exec;
  while (std::getline(in, line))
    if (line.starts_with("Exec=")) exec = line;
  EXPECT_TRUE(exec.ends_with(" \"--tray\"")) << exec;

  // The user turned it off in the session settings.
  std::ofstream(autostart_entry(), std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(app_->command("main", "autostart_enabled").body, "false");
  EXPECT_EQ(app_->command("main", "set_autostart", R"({"enabled":true})").body, "null");
  EXPECT_EQ(app_->command("main", "autostart_enabled").body, "true");

  EXPECT_EQ(app_->command("main", "set_autostart", R"({"enabled":false})").body, "null");
  EXPECT_FALSE(std::filesystem::exists(autostart_entry()));
  EXPECT_EQ(app_->command("main", "autostart_enabled").body, "false");
}

}  // namespace
}  // namespace zarn::testing
