// The bodies of this table: user actions, desktop settings, local tasks.
#include "blocking.hpp"
#include "cloud/cloud.hpp"
#include "shell_fixture.hpp"

namespace zarn::testing {
namespace {

// A fatal assertion in SetUp makes GoogleTest skip the test body, so no case goes on with an app
// whose setup failed.
class CommandsTest : public ShellTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(app_->setup()) << app_->setup().error();
  }
};

TEST_F(CommandsTest, OnlyListedUserActionsAreLoggedExactlyAsListed) {
  struct Case {
    std::string action;
    bool logged;
  };
  // The match is exact: a capital B, a trailing space and an empty name all miss the list. The
  // last two rows are well-formed names that still go unlogged.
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
    // An unlisted name gets the same 200 and null as a listed one, so the log alone shows which
    // were accepted.
    auto reply = app_->command("main", "record_user_action", shell::Json{{"action", c.action}}.dump());
    EXPECT_EQ(reply.status, 200) << c.action;
    EXPECT_EQ(reply.body, "null") << c.action;
  }
  const auto actions = log_text("user-actions");
  EXPECT_EQ(count_of(actions, "event=user_action source=webview action=browser.login\n"), 1u);
  EXPECT_EQ(count_of(actions, "action=browser.extension_package_open_extensions\n"), 1u);
  // Seven calls, two events: with the two lines matched above, the other five names left none.
  EXPECT_EQ(count_of(actions, "event=user_action"), 2u);
  EXPECT_EQ(app::user_action_names().size(), 101u);
}

TEST_F(CommandsTest, TheDataFolderIsAnsweredAndOpened) {
  EXPECT_EQ(app_->command("main", "desktop_data_directory").body, shell::Json(data_dir().string()).dump());
  EXPECT_EQ(app_->command("main", "open_desktop_data_directory").body, "null");
  EXPECT_EQ(app_->opener().opened(), std::vector<std::string>{data_dir().string()});
}

TEST_F(CommandsTest, LocalTasksNeedASignedInAccount) {
  // The arguments are complete, so the missing sign-in decides the answer and not an input error.
  const std::pair<std::string, std::string> calls[] = {
      {"snapshot", "{}"},
      {"enqueue_demo", R"({"subjectId":"s1"})"},
      {"enqueue_sales", R"({"accountId":"1","subjectId":"s1","shopId":"p","date":"2026-12-01"})"},
  };
  for (const auto& [name, body] : calls)
    EXPECT_EQ(error_text(app_->command("main", name, body)), "请先登录Valtmoren跨境工具箱。") << name;
}

TEST_F(CommandsTest, SignedInLocalTasksRunAndTheAccountIsCheckedBeforeAnySlot) {
  const auto* cloud = app_->app().state<cloud::Cloud>();
  ASSERT_NE(cloud, nullptr);
  {
    // The braces end the guard's life before the first command is sent; the test must not hold the
    // login state while a command checks it.
    auto login = cloud->login_state->lock();
    ASSERT_TRUE(login);
    **login = cloud::LoginSession{.account_id = "42",
                                  .account_label = "*******1234",
                                  .base_url = "https://api.valtmoren.example/api/multistore_api",
                                  .token = "t",
                                  .user_base_url = "https://api.valtmoren.example/user",
                                  .check_deadline = *cloud::unix_now() + 600};
  }
  auto snapshot = shell::Json::parse(app_->command("main", "snapshot").body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : snapshot.items()) keys.push_back(key);
  // Comparing a sequence pins the key order as well: subjects comes first, which sorted keys would
  // not give.
  EXPECT_EQ(keys, (std::vector<std::string>{"subjects", "tasks", "connections", "salesTasks"}));

  EXPECT_EQ(error_text(app_->command("main", "enqueue_demo", R"({"subjectId":"no-such"})")), "未知主体");
  auto created = app_->command("main", "enqueue_demo", R"({"subjectId":"A"})");
  EXPECT_EQ(created.status, 200);
  EXPECT_TRUE(shell::Json::parse(created.body).is_number_integer()) << created.body;

  const auto& gate = *app_->app().state<app::BlockingGate>();
  std::vector<app::GateSlot> held;
  // The slots stay in held to the end of the test, so from here on the gate is full.
  for (std::size_t i = 0; i < app::local_gate_limit; ++i) held.push_back(*app::try_take_slot(gate));
  // A full gate would answer busy, so the mismatch text proves the account is compared first. "42
  // " shows that it is not trimmed before the comparison.
  for (const char* other : {"43", "42 ", ""})
    EXPECT_EQ(error_text(app_->command("main", "enqueue_sales",
                                       shell::Json{{"accountId", other}, {"subjectId", "A"}, {"shopId", "p"},
                                                   {"date", "2026-12-01"}}
                                           .dump())),
              "执行店铺与当前工具箱账号不匹配。")
        << other;
  EXPECT_EQ(error_text(app_->command("main", "enqueue_sales",
                                     R"({"accountId":"42","subjectId":"A","shopId":"p","date":"2026-12-01"})")),
            "操作繁忙，请稍后重试。");
  // The refused calls neither took a slot nor gave back one they did not own.
  EXPECT_EQ(gate.count(), app::local_gate_limit);
}

}  // namespace
}  // namespace zarn::testing
