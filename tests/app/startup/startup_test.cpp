// Start-up and the main window's life: what a fresh start leaves behind,
// the refusals of a second client, the tray, close to tray and the second
// start.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "desktop_core/state.hpp"
#include "platform/instance.hpp"
#include "shell_fixture.hpp"
#include "shopdesk/build_settings.hpp"

namespace zarn::testing {
namespace {

// Adds a record of message boxes to the shell fixture: the boxes are written to a text file under
// the temporary home, and the tests compare its whole content.
class StartupTest : public ShellTest {
 protected:
  void SetUp() override {
    record_ = home_.root() / "dialogs.txt";
    test_support::set_env(shopdesk::build::seam::dialog_record, record_.string());
  }
  void TearDown() override { test_support::set_env(shopdesk::build::seam::dialog_record, std::nullopt); }
  // A record that was never created reads as an empty string, so an empty result means that no box
  // was shown. Boxes add up over a test; nothing here clears them.
  std::string dialogs() const {
    std::ifstream in(record_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::filesystem::path record_;
};

TEST_F(StartupTest, AFreshStartLeavesDatabaseStartLineWindowAndTray) {
  start();
  ASSERT_TRUE(app_->setup()) << app_->setup().error();
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "state.sqlite3"));
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "webview" / "data"));
  // The pid stands in the line twice, once in the prefix of the log line and once as a field of
  // the event. A count of exactly one also shows that the start is not logged twice.
  EXPECT_EQ(count_of(log_text("task-diagnostics"),
                     "[desktop][INFO] pid=" + pid_text() + " event=desktop_started version=0.1.1 pid=" + pid_text()),
            1u);

  auto main = app_->backend().window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->loaded);
  EXPECT_FALSE(main->wanted.decorated);
  EXPECT_EQ(main->wanted.width, 1500);
  EXPECT_EQ(main->wanted.height, 850);
  EXPECT_EQ(main->wanted.min_width, 620);
  EXPECT_EQ(main->wanted.min_height, 520);
  EXPECT_EQ(main->wanted.title, "Valtmoren跨境工具箱桌面端 · v0.1.1");

  auto tray = app_->backend().tray();
  ASSERT_TRUE(tray);
  EXPECT_FALSE(tray->icon_png.empty());
  EXPECT_EQ(main->wanted.icon_png, tray->icon_png) << "the window shows the program's icon";
  EXPECT_EQ(tray->tooltip, "Valtmoren跨境工具箱桌面端 · v0.1.1");
  // The ids are what a click reports, as choose_tray_item() does in the tray test below; the texts
  // are only what the user sees. The order of the two items is checked as well.
  ASSERT_EQ(tray->items.size(), 2u);
  EXPECT_EQ(tray->items[0].id, "show");
  EXPECT_EQ(tray->items[0].text, "打开窗口");
  EXPECT_EQ(tray->items[1].id, "quit");
  EXPECT_EQ(tray->items[1].text, "退出");
  // A PNG file starts with an 8-byte signature that has "PNG" at offsets 1 to 3. The size is
  // tested first, so the two index reads stay inside the data.
  EXPECT_TRUE(tray->icon_png.size() > 8 && tray->icon_png[1] == 'P' && tray->icon_png[2] == 'N');
  EXPECT_TRUE(dialogs().empty());
}

TEST_F(StartupTest, OnlyTheExactTrayFlagStartsHidden) {
  struct Case {
    std::vector<std::string> args;
    bool visible;
  };
  // The flag may stand after other arguments, but it has to match in full and in case: "--Tray"
  // and "--tray=1" are ignored and the window shows as usual.
  const Case cases[] = {
      {{"zarn-shopdesk", "--tray"}, false},
      {{"zarn-shopdesk", "--verbose", "--tray"}, false},
      {{"zarn-shopdesk", "--Tray"}, true},
      {{"zarn-shopdesk", "--tray=1"}, true},
  };
  for (const auto& c : cases) {
    start(c.args);
    ASSERT_TRUE(app_->setup()) << app_->setup().error();
    auto main = app_->backend().window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->visible, c.visible) << c.args.back();
    // Hidden does not mean idle: the page is loaded in both cases, so showing the window later
    // does not have to wait for a first load.
    EXPECT_TRUE(main->loaded);
    // Ends this program before the next round starts one. A program still running would hold the
    // guard and the lock, and the tests below show that either of them fails the next set-up.
    app_.reset();
  }
}

TEST_F(StartupTest, AnotherHolderOfTheDesktopLockFailsSetUpWithoutABox) {
  auto path = desktop_core::state_database_path();
  ASSERT_TRUE(path);
  // Creates the state database first, as the lock is taken for that path.
  ASSERT_TRUE(desktop_core::open_state_database(*path));
  // `held` lives to the end of the test, so the lock is still taken when start() and setup() run.
  auto held = desktop_core::acquire_desktop_lock(*path);
  ASSERT_TRUE(held);
  start();
  ASSERT_FALSE(app_->setup());
  EXPECT_EQ(app_->setup().error(), "桌面客户端已在运行");
  EXPECT_TRUE(dialogs().empty());
  // The refusal comes before any logging: not even the log folder is made.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "logs"));
}

TEST_F(StartupTest, ATakenGuardShowsTheBoxAndTouchesNoDatabase) {
  // Takes the guard under the name the fixture uses, before the program starts. The error text is
  // the same as for the taken lock, but this refusal also shows a box.
  auto guard = platform::instance::GlobalGuard::acquire(guard_);
  ASSERT_TRUE(guard);
  start();
  ASSERT_FALSE(app_->setup());
  EXPECT_EQ(app_->setup().error(), "桌面客户端已在运行");
  // One box is one line of the record: its kind, title and text with tabs between them. The full
  // comparison also shows that the box came once.
  EXPECT_EQ(dialogs(), "info\tValtmoren跨境工具箱\t这台设备已有客户端运行。请从托盘退出已有客户端，再打开此版本。\n");
  // The guard is tried before the database is opened, so a client that is refused here leaves no
  // state file behind.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "state.sqlite3"));
}

TEST_F(StartupTest, ClosingTheMainWindowHidesItAndLogsEachClose) {
  start();
  ASSERT_TRUE(app_->setup());
  app_->backend().user_close("main");
  // The second close reaches a window that is already hidden. It must still be logged, which makes
  // two lines in all, and must not end the program.
  app_->backend().user_close("main");
  auto main = app_->backend().window("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->visible);
  EXPECT_FALSE(app_->backend().quit_code());
  EXPECT_EQ(count_of(log_text("task-diagnostics"),
                     "event=desktop_window_hidden pid=" + pid_text() + " reason=close_to_tray"),
            2u);
}

TEST_F(StartupTest, TrayItemsShowTheWindowOrEndTheProgram) {
  start();
  ASSERT_TRUE(app_->setup());
  // Minimised and hidden at once, so that "show" has both to undo and has to bring the focus back
  // as well.
  app_->backend().on_main([&] { app_->app().backend().minimize("main"); app_->app().backend().hide("main"); });
  app_->backend().choose_tray_item("show");
  auto main = app_->backend().window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);

  // An id that the menu does not have is ignored: the program goes on, and the count of "settings"
  // below shows that no user action is logged for it.
  app_->backend().choose_tray_item("settings");
  EXPECT_FALSE(app_->backend().quit_code());

  app_->backend().choose_tray_item("quit");
  // An empty job on the main loop: once it has run, work queued there before it is done, and the
  // quit code can be read.
  app_->backend().on_main([] {});
  EXPECT_EQ(app_->backend().quit_code(), 0);
  const auto actions = log_text("user-actions");
  EXPECT_EQ(count_of(actions, "event=user_action source=tray action=tray.show"), 1u);
  EXPECT_EQ(count_of(actions, "event=user_action source=tray action=tray.quit"), 1u);
  EXPECT_EQ(count_of(actions, "settings"), 0u);
  EXPECT_EQ(count_of(log_text("task-diagnostics"),
                     "event=desktop_exit_requested pid=" + pid_text() + " reason=tray_menu"),
            1u);
}

// The engine process behind a page ended: the page is loaded again at once.
// Ended again soon after, a box asks; its harmless answer (the default, also
// Enter, Escape and closing it) loads the page again, "退出" ends the program.
TEST_F(StartupTest, APageWhoseProcessEndsIsLoadedAgainAndEndingAgainSoonAsks) {
  start();
  ASSERT_TRUE(app_->setup());
  auto& backend = app_->backend();
  // A missing window gives -1, which no expected count equals, so losing the window fails the
  // comparison and is not taken for "no reloads".
  const auto reloads = [&] {
    const auto main = backend.window("main");
    return main ? std::ranges::count(main->operations, std::string("reload")) : -1;
  };
  // Waits until the main loop has taken the work queued so far; reading counts or logs earlier
  // could miss the reaction to an ended page.
  const auto settle = [&] { backend.on_main([] {}); };
  const std::string ended = "event=desktop_webview_process_ended pid=" + pid_text() + " window=main reason=";

  // The first end finds no earlier reload, so the page is loaded again without a question. The
  // given reason shows up in the log as "memory_limit".
  backend.end_page_process("main", shell::PageEndReason::MemoryLimit);
  settle();
  EXPECT_EQ(reloads(), 1);
  EXPECT_TRUE(dialogs().empty());
  const std::string first = "[WARN] pid=" + pid_text() + " " + ended + "memory_limit next=reload";
  EXPECT_EQ(count_of(log_text("task-diagnostics"), first), 1u) << log_text("task-diagnostics");

  // The two fields after the text are the buttons, in the order they are passed.
  const std::string box =
      "warning\tValtmoren跨境工具箱\t页面接连意外停止运行。可以重新加载页面，或退出程序后重新打开。\t退出\t重新加载\n";
  // Without a value the box takes its default answer, which has to act like "重新加载". The quitting
  // answer must come last, because the program is ending after it.
  const struct {
    std::optional<std::string> choice;
    bool quits;
  } answers[] = {{std::nullopt, false}, {"重新加载", false}, {"退出", true}};
  std::string boxes;
  // Each round is a relapse: the reload before it happened moments ago, and the reload chosen in
  // one round is what the next round counts from. The reload count goes 1, 2, 3 and stays at 3
  // when the answer is to quit.
  for (const auto& answer : answers) {
    test_support::ScopedEnv choice(shopdesk::build::seam::dialog_choice, answer.choice);
    const auto before = reloads();
    backend.end_page_process("main");
    settle();
    // The second wait is for work that the first one put on the main loop, such as what follows
    // from the answer to the box.
    settle();
    // The record grows by the same line in each round, so the expected text has to grow with it:
    // one box, then two, then three.
    boxes += box;
    EXPECT_EQ(dialogs(), boxes) << answer.choice.value_or("(default)");
    EXPECT_EQ(reloads(), answer.quits ? before : before + 1) << answer.choice.value_or("(default)");
    EXPECT_EQ(backend.quit_code(), answer.quits ? std::optional<int>(0) : std::nullopt)
        << answer.choice.value_or("(default)");
  }
  const std::string diagnostics = log_text("task-diagnostics");
  // Three ends asked, and they carry "crashed" as no reason was given. The default and the
  // explicit reload both log choice=reload; quitting logs an exit request with its own reason.
  EXPECT_EQ(count_of(diagnostics, ended + "crashed next=ask"), 3u) << diagnostics;
  EXPECT_EQ(count_of(diagnostics, "event=desktop_webview_choice pid=" + pid_text() + " window=main choice=reload"), 2u);
  EXPECT_EQ(count_of(diagnostics, "event=desktop_exit_requested pid=" + pid_text() + " reason=webview_failed"), 1u);
}

// "Soon" is since the window's own last reload.
TEST(PageReloads, AnEndIsARelapseOnlyShortlyAfterTheWindowsLastReload) {
  // The time is passed in, so the edge of the window can be tested exactly and without waiting.
  const auto now = std::chrono::steady_clock::now();
  // One second inside the window is a relapse; an age of exactly page_relapse_window is not. Each
  // window has its own entry, so a fresh reload of "main" does not count against another window.
  const app::PageReloads reloads{.at = {{"main", now - app::page_relapse_window + std::chrono::seconds(1)},
                                        {"toolbox-portal-help", now - app::page_relapse_window}}};
  EXPECT_TRUE(reloads.relapse("main", now));
  EXPECT_FALSE(reloads.relapse("toolbox-portal-help", now));
  EXPECT_FALSE(reloads.relapse("toolbox-portal-local-help", now)) << "never reloaded";
}

TEST_F(StartupTest, ASecondStartShowsTheWindowUnlessItAsksForTheTray) {
  // Starts hidden, so the visibility checks below tell the two cases apart: a second start with
  // the flag leaves the window hidden, one without it shows the window.
  start({"zarn-shopdesk", "--tray"});
  ASSERT_TRUE(app_->setup());
  app_->backend().on_main([&] { app::on_second_instance(app_->app(), std::vector<std::string>{"zarn-shopdesk", "--tray"}); });
  EXPECT_FALSE(app_->backend().window("main")->visible);
  app_->backend().on_main([&] { app::on_second_instance(app_->app(), std::vector<std::string>{"zarn-shopdesk"}); });
  EXPECT_TRUE(app_->backend().window("main")->visible);
}

TEST_F(StartupTest, RowsOfAnEarlierRunAreSettledBeforeTheWorkerStarts) {
  auto path = desktop_core::state_database_path();
  ASSERT_TRUE(path);
  ASSERT_TRUE(desktop_core::open_state_database(*path));
  {
    // The connection is closed at the end of this block, before the program starts and opens the
    // same file.
    auto db = desktop_core::connect_state_database(*path);
    ASSERT_TRUE(db);
    // The deadlines lie ten minutes ahead, and the query's expiry 30 seconds ahead, so nothing
    // here has run out. What start-up cancels or deletes goes because it belongs to an earlier
    // run.
    const auto now = std::to_string(*desktop_core::current_unix_seconds());
    for (const std::string& sql : std::vector<std::string>{
             "INSERT INTO desktop_dispatch_task(connection,account_id,task_id,attempt_id,deadline,payload) VALUES "
             "('c1','1','t1','a1'," + now + "+600,'{\"action\":\"X\",\"protectedToken\":\"secret\"}')",
             "INSERT INTO desktop_dispatch_task(connection,account_id,task_id,attempt_id,deadline,payload,result) VALUES "
             "('c2','1','t2','a2'," + now + "+600,'{\"action\":\"X\",\"protectedToken\":\"kept\"}','{}')",
             // At the extension when the program died: its answer is still to come.
             "INSERT INTO desktop_dispatch_task(connection,account_id,task_id,attempt_id,deadline,payload,delivered) "
             "VALUES ('c3','1','t3','a3'," + now +
                 "+600,'{\"type\":\"query_request\",\"action\":\"SYNC_OVERVIEW\",\"protectedToken\":[1]}',1)",
             "INSERT INTO desktop_dispatch_task(connection,account_id,task_id,attempt_id,deadline,payload,delivered) "
             "VALUES ('c4','1','t4','a4'," + now + "+600,'{\"action\":\"READ_SHOP_CONTEXT\"}',1)",
             "INSERT INTO desktop_plugin_query_port(connection,profile_id,last_seen) VALUES ('p1','profile'," + now + ")",
             "INSERT INTO desktop_plugin_query(request_id,connection,expires_at,payload) VALUES ('r1','p1'," + now +
                 "+30,'{}')"})
      ASSERT_TRUE(db->exec(sql)) << sql;
  }
  start();
  ASSERT_TRUE(app_->setup()) << app_->setup().error();

  auto db = desktop_core::connect_state_database(*path);
  ASSERT_TRUE(db);
  // Gives the first column of the first row as text. The value is an optional inside a result: the
  // outer one is empty when the read failed, the inner one when the column is NULL; both give
  // "<null>".
  auto text_of = [&](const std::string& sql) {
    auto stmt = db->prepare(sql);
    EXPECT_TRUE(stmt && stmt->step().value_or(false)) << sql;
    auto value = stmt->column_optional_text(0);
    return value && *value ? **value : std::string("<null>");
  };
  // Never delivered and without a result: the task is cancelled, and its protectedToken is cut out
  // of the payload while the other keys stay.
  EXPECT_EQ(text_of("SELECT cancelled || ' ' || payload FROM desktop_dispatch_task WHERE connection='c1'"),
            "1 {\"action\":\"X\"}");
  // A row that has a result is left as it was, token included.
  EXPECT_EQ(text_of("SELECT cancelled || ' ' || payload FROM desktop_dispatch_task WHERE connection='c2'"),
            "0 {\"action\":\"X\",\"protectedToken\":\"kept\"}");
  // A delivered query_request stays open with its payload whole, so that a late answer still finds
  // its task.
  EXPECT_EQ(text_of("SELECT cancelled || ' ' || payload FROM desktop_dispatch_task WHERE connection='c3'"),
            "0 {\"type\":\"query_request\",\"action\":\"SYNC_OVERVIEW\",\"protectedToken\":[1]}");
  // Delivered as well, but its payload is no query_request, so it is cancelled. Joining with ''
  // turns the number into text, which is what text_of reads.
  EXPECT_EQ(text_of("SELECT cancelled || '' FROM desktop_dispatch_task WHERE connection='c4'"), "1");
  // Queries are dropped even before they expire: r1 still had about 30 seconds left.
  EXPECT_EQ(text_of("SELECT CAST(count(*) AS TEXT) FROM desktop_plugin_query"), "0");
}

TEST(Title, TheTestIdentifierAddsItsSuffix) {
  EXPECT_EQ(app::title_text("0.1.1", "com.zarn.shopdesk"), "Valtmoren跨境工具箱桌面端 · v0.1.1");
  // The long test identifier adds " · UAT" to the title. The bare "wechat.uat" below does not, so
  // ending in those words is not enough.
  EXPECT_EQ(app::title_text("0.1.1", "com.zarn.shopdesk.simulation.wechat.uat"),
            "Valtmoren跨境工具箱桌面端 · v0.1.1 · UAT");
  EXPECT_EQ(app::title_text("0.1.1", "wechat.uat"), "Valtmoren跨境工具箱桌面端 · v0.1.1");
}

TEST(StateFile, ItsFolderIsTheDataFolder) {
  EXPECT_EQ(*app::data_directory_of_state_file("/a/b/state.sqlite3"), std::filesystem::path("/a/b"));
  // A bare file name has no folder part. That is an error and not an empty path, which would mean
  // the current folder.
  EXPECT_EQ(app::data_directory_of_state_file("state.sqlite3").error(), "state file has no parent directory");
}

}  // namespace
}  // namespace zarn::testing
