// The bodies of this table: user actions, desktop settings, local tasks.
#include <fstream>

#include "shell_fixture.hpp"

namespace zarn::testing {
namespace {

// Sends named commands with JSON bodies to the application object and checks the reply together
// with what the command leaves behind: log lines, an autostart file, a recorded request to open a
// folder. The set-up starts the application and completes its own set-up before any command is
// sent. Several commands answer null whether or not they did anything, so the reply alone often
// proves little.
class CommandsTest : public ShellTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(app_->setup()) << app_->setup().error();
  }
  std::filesystem::path autostart_entry() const {
    return home_.root() / "config" / "autostart" / "com.zarn.shopdesk.desktop";
  }
};

TEST_F(CommandsTest, OnlyListedUserActionsAreLoggedExactlyAsListed) {
  struct Case {
    std::string action;
    bool logged;
  };
  const Case cases[] = {
      {"browser.login", true},
      {"browser.extension_package_open_extensions", true},
      {"Browser.login", false},
      {"browser.login ", false},
      {"", false},
      {"toolbox.download_plugin", false},
      {"toolbox.open_online_support", false},
  };
  for (const auto& c : cases) {
    // Unlisted actions get the same 200 and null as listed ones; a refusal shows only as a missing
    // log line.
    auto reply = app_->command("main", "record_user_action", shell::Json{{"action", c.action}}.dump());
    EXPECT_EQ(reply.status, 200) << c.action;
    EXPECT_EQ(reply.body, "null") << c.action;
  }
  const auto actions = log_text("user-actions");
  // The newline in the searched text matters: it ends the match right after the name, so an entry
  // for "browser.login " with its trailing blank would not be counted.
  EXPECT_EQ(count_of(actions, "event=user_action source=webview action=browser.login\n"), 1u);
  EXPECT_EQ(count_of(actions, "action=browser.extension_package_open_extensions\n"), 1u);
  // Two lines for seven calls: matching is exact in case and blanks, and nothing else was logged.
  EXPECT_EQ(count_of(actions, "event=user_action"), 2u);
  // Fixes the size of the list, so adding or removing an action has to change this number as well.
  EXPECT_EQ(app::user_action_names().size(), 101u);
}

TEST_F(CommandsTest, AutostartIsOneEntryStartingHiddenThatItsStateFollows) {
  EXPECT_EQ(app_->command("main", "autostart_enabled").body, "false");
  // Turning it off while no entry exists is a success, not an error.
  EXPECT_EQ(app_->command("main", "set_autostart", R"({"enabled":false})").body, "null");
  EXPECT_EQ(app_->command("main", "set_autostart", R"({"enabled":true})").body, "null");
  // Enabling twice must replace the entry; the count below would be 2 if a second file were made.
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
  // The file still exists, so the state has to come from its contents and not merely from its
  // presence.
  EXPECT_EQ(app_->command("main", "autostart_enabled").body, "false");
  // Enabling again must undo the Hidden line, otherwise the state would remain false.
  EXPECT_EQ(app_->command("main", "set_autostart", R"({"enabled":true})").body, "null");
  EXPECT_EQ(app_->command("main", "autostart_enabled").body, "true");

  EXPECT_EQ(app_->command("main", "set_autostart", R"({"enabled":false})").body, "null");
  EXPECT_FALSE(std::filesystem::exists(autostart_entry()));
  EXPECT_EQ(app_->command("main", "autostart_enabled").body, "false");
}

TEST_F(CommandsTest, TheDataFolderIsAnsweredAndOpened) {
  EXPECT_EQ(app_->command("main", "desktop_data_directory").body, shell::Json(data_dir().string()).dump());
  EXPECT_EQ(app_->command("main", "open_desktop_data_directory").body, "null");
  EXPECT_EQ(app_->opener().opened(), std::vector<std::string>{data_dir().string()});
}

TEST_F(CommandsTest, LocalTasksNeedASignedInAccount) {
  // The bodies carry plausible arguments for each command, so the shared sign-in error comes from
  // the missing account and not from an empty request.
  const std::pair<std::string, std::string> calls[] = {
      {"snapshot", "{}"},
      {"enqueue_demo", R"({"subjectId":"s1"})"},
      {"enqueue_sales", R"({"accountId":"1","subjectId":"s1","shopId":"p","date":"2026-12-01"})"},
  };
  for (const auto& [name, body] : calls)
    EXPECT_EQ(error_text(app_->command("main", name, body)), "请先登录Valtmoren跨境工具箱。") << name;
}

}  // namespace
}  // namespace zarn::testing
