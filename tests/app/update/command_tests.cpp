// The update commands and the status task through the real router over
// HeadlessShell, with the feed on the local update server. The test program
// does not run from an installed folder, so an install that passes every
// check ends at the install step's refusal: the road up to it is real.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <thread>

#include "shopdesk/build_settings.hpp"
#include "cloud/cloud.hpp"
#include "states.hpp"
#include "shell_fixture.hpp"
#include "update_server.hpp"
#include "update/updater.hpp"

namespace {

using Ordered = nlohmann::ordered_json;
using zarn::testing::error_text;
namespace app = zarn::app;

// The id that the page would give its progress channel. install() sends it and progress() filters
// by it, so both have to use the same value.
constexpr std::uint64_t channel_id = 7;

class UpdateCommands : public zarn::testing::ShellTest {
 protected:
  void SetUp() override {
    // The feed address has to be in the environment before start(), so that the program under test
    // asks the local server.
    test_support::set_env("SHOPDESK_TEST_UPDATE_FEED_URL", server.feed_url());
    start();
    ASSERT_TRUE(app_->setup()) << app_->setup().error();
  }
  void TearDown() override { test_support::set_env("SHOPDESK_TEST_UPDATE_FEED_URL", std::nullopt); }

  zarn::shell::HttpReply command(std::string_view name, const Ordered& args = Ordered::object()) {
    return app_->command("main", name, args.dump());
  }
  zarn::shell::HttpReply install(const std::string& version) {
    return command("install_desktop_update", {{"version", version}, {"progress", {{"__channel", channel_id}}}});
  }
  // The feed offers 0.2.0 with `package`, signed for `signed_for`.
  void offer(const std::string& package, const std::string& signed_for = "0.2.0") {
    // The version in the feed is fixed at 0.2.0, while the signature carries the version in
    // `signed_for`. Passing another one gives a package whose bytes are rightly signed but whose
    // signature names the wrong version.
    server.set_feed(200, update_server::feed("0.2.0", "修复若干问题", "2026-03-01T09:30:00+08:00", server.package_url(),
                                             update_server::sign(package, "version:" + signed_for)));
  }
  std::vector<Ordered> queued() {
    // The queue of messages belongs to the main loop, so it is read there and handed back as a
    // copy. Reading does not empty it: messages add up until page_committed() is called.
    return app_->backend().on_main([this] {
      std::vector<Ordered> out;
      for (const auto& message : app_->app().ipc().pending("main")) out.push_back(message);
      return out;
    });
  }
  // The progress messages the page got on its channel, in order.
  std::vector<Ordered> progress() {
    std::vector<Ordered> out;
    // The defaults let messages without these keys pass by without an exception, and 0 is not the
    // id of the test's channel.
    for (const auto& message : queued())
      if (message.value("kind", "") == "channel" && message.value("channel", 0u) == channel_id)
        out.push_back(message["message"]);
    return out;
  }
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (const auto& message : progress()) out.push_back(message["stage"].get<std::string>());
    return out;
  }
  // state() hands out a const pointer; the tests need to lock and unlock dispatch_lock, as a
  // dispatch pass would.
  zarn::cloud::Cloud& cloud() { return const_cast<zarn::cloud::Cloud&>(*app_->app().state<zarn::cloud::Cloud>()); }
  // Opens a second connection to the database of the running program, so rows can be changed
  // between two commands. Freeing a null error text does nothing, so the clean-up needs no test
  // for it.
  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(app_->app().state<app::StateStore>()->path.string().c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  update_server::UpdateServer server;
};

TEST_F(UpdateCommands, CheckAnswersTheStatusOfTheFeed) {
  const auto signature = update_server::sign("p", "version:0.2.0");
  struct Case {
    const char* name;
    int status;
    std::string feed;
    std::string answer;  // the JSON reply, or the error text
    bool error;
  };
  // 23:30 at -05:00 on 1 March is already 04:30 UTC on 2 March, yet the answer is "2026-03-01":
  // the date is taken as the feed writes it, without a change of time zone. Missing notes or time
  // are sent as null and not left out.
  const Case cases[] = {
      {"204", 204, "", R"({"status":"current"})", false},
      {"not newer", 200, update_server::feed("0.1.1", std::nullopt, std::nullopt, server.package_url(), signature),
       R"({"status":"current"})", false},
      {"newer", 200,
       update_server::feed("0.2.0", "修复若干问题", "2026-03-01T23:30:00-05:00", server.package_url(), signature),
       R"({"status":"available","version":"0.2.0","notes":"修复若干问题","date":"2026-03-01"})", false},
      {"newer without notes or time", 200,
       update_server::feed("0.2.0", std::nullopt, std::nullopt, server.package_url(), signature),
       R"({"status":"available","version":"0.2.0","notes":null,"date":null})", false},
      {"500", 500, "{}", "检查更新失败，请稍后重试。", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_feed(c.status, c.feed);
    const auto reply = command("check_desktop_update");
    if (c.error) {
      EXPECT_EQ(error_text(reply), c.answer);
    } else {
      EXPECT_EQ(reply.status, 200);
      // Compares the text of the reply, so the order of the keys matters too.
      EXPECT_EQ(reply.body, c.answer);
    }
  }
}

TEST_F(UpdateCommands, InstallInsistsOnTheOfferedVersionBeforeAnyDownload) {
  const std::string package = update_server::tar({{.name = "zarn-shopdesk", .content = "x", .mode = 0755}});
  server.set_package(package);
  offer(package);
  // The version must equal the offered one character for character: a leading "v", a trailing
  // space or an empty text is refused like another version.
  for (const char* version : {"v0.2.0", "0.2.1", "0.2.0 ", ""}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(error_text(install(version)), "可用版本已变化，请重新检查更新。");
  }
  // With nothing on offer any more the user gets the same message as for a changed version; a feed
  // that fails gives the message of the check instead.
  server.set_feed(204, "");
  EXPECT_EQ(error_text(install("0.2.0")), "可用版本已变化，请重新检查更新。");
  server.set_feed(500, "{}");
  EXPECT_EQ(error_text(install("0.2.0")), "检查更新失败，请稍后重试。");
  // The feed is asked again for each install, but none of these refusals gets as far as fetching
  // the package or sending progress.
  EXPECT_EQ(server.package_requests(), 0);
  EXPECT_TRUE(progress().empty());
}

TEST_F(UpdateCommands, BadSignatureOrOversizedPackageFailsTheDownload) {
  const std::string package(100'000, 'p');
  // One byte over this build's cap: the sanitizer builds, whose programs
  // are larger, keep the release default.
  const std::string oversized(static_cast<std::size_t>(shopdesk::build::update_package_limit) + 1, 'p');
  struct Case {
    const char* name;
    std::string signed_package;
    std::string signed_for;
    std::string served;
    bool verifying;  // the transfer ended and the check ran
  };
  // Each case breaks one thing. The second has matching bytes and a signature for 0.1.9 instead of
  // 0.2.0; the third is signed correctly, so only its size can refuse it.
  const Case cases[] = {
      {"other bytes", package, "0.2.0", std::string(100'000, 'q'), true},
      {"signed for another version", package, "0.1.9", package, true},
      {"oversized", oversized, "0.2.0", oversized, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the page's queue afresh, so stages() sees the messages of this case alone. Without it
    // the oversized case would find those of the cases before it.
    app_->backend().on_main([this] { app_->app().ipc().page_committed("main"); });
    offer(c.signed_package, c.signed_for);
    server.set_package(c.served);
    EXPECT_EQ(error_text(install("0.2.0")), "下载或验签失败，请稍后重试。");
    const auto seen = stages();
    if (c.verifying) {
      ASSERT_GE(seen.size(), 2u);
      EXPECT_EQ(seen.front(), "downloading");
      EXPECT_EQ(seen.back(), "verifying");
    } else {
      // The oversized package is refused before a single progress message goes out.
      EXPECT_TRUE(seen.empty());
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "installing"), 0);
  }
}

TEST_F(UpdateCommands, ProgressCountsTheBytesWithTheAnnouncedTotal) {
  const std::string package = update_server::tar(
      {{.name = "zarn-shopdesk", .content = std::string(200'000, 'x'), .mode = 0755}});
  offer(package);
  for (bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "Content-Length" : "chunked");
    app_->backend().on_main([this] { app_->app().ipc().page_committed("main"); });
    // Sent once with a Content-Length and once in chunks, where the total is unknown until the
    // end.
    server.set_package(package, with_length, 200, 16 * 1024);
    // Every check passes; the test program is no installed copy to switch.
    EXPECT_EQ(error_text(install("0.2.0")), "无法启动更新安装，请稍后重试。");
    const auto messages = progress();
    // The shortest good run is one "downloading" message, then "verifying" and "installing". It
    // also keeps `size() - 2` below from wrapping round.
    ASSERT_GE(messages.size(), 3u);
    std::uint64_t last = 0;
    // Leaves out the last two messages, which belong to the later stages; with three messages only
    // the first is checked here.
    for (std::size_t i = 0; i + 2 < messages.size(); ++i) {
      SCOPED_TRACE(messages[i].dump());
      EXPECT_EQ(messages[i]["stage"], "downloading");
      // `last` starts at 0 and the count must grow each time, so an empty first message or a
      // repeated count fails.
      EXPECT_GT(messages[i]["downloaded"].get<std::uint64_t>(), last);
      last = messages[i]["downloaded"].get<std::uint64_t>();
      EXPECT_LE(last, package.size());
      if (with_length)
        EXPECT_EQ(messages[i]["total"], package.size());
      else
        EXPECT_TRUE(messages[i]["total"].is_null());
    }
    // Compares the whole object: the later stages carry no byte counts.
    EXPECT_EQ(messages[messages.size() - 2], Ordered({{"stage", "verifying"}}));
    EXPECT_EQ(messages.back(), Ordered({{"stage", "installing"}}));
    // The failed install let go of the dispatch lock.
    ASSERT_TRUE(cloud().dispatch_lock->try_lock());
    // Gives the lock back, because the second round has to take it for its own install.
    cloud().dispatch_lock->unlock();
  }
}

TEST_F(UpdateCommands, InstallWaitsForIdleDispatch) {
  const std::string package = update_server::tar({{.name = "zarn-shopdesk", .content = "x", .mode = 0755}});
  offer(package);
  server.set_package(package);

  {
    // A dispatch pass holds the lock: refused after the download.
    std::lock_guard pass(*cloud().dispatch_lock);
    // The lock is held until after this command returns, so the install must try it and give up;
    // waiting for it would hang the test.
    EXPECT_EQ(error_text(install("0.2.0")), "正在检查定时任务，请稍后重试安装。");
  }
  // The one request shows the order: the package is downloaded first, and the lock is tried only
  // after that.
  EXPECT_EQ(server.package_requests(), 1);
  auto seen = stages();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "installing"), 0);

  // A task without a result whose deadline is ten minutes ahead counts as running work. The lock
  // is free this time, so the row alone causes the refusal.
  exec("INSERT INTO desktop_dispatch_task(connection,account_id,task_id,attempt_id,deadline,payload) "
       "VALUES('c1','acc','t1','a1',strftime('%s','now')+600,'{\"action\":\"SYNC_OVERVIEW\"}')");
  EXPECT_EQ(error_text(install("0.2.0")), "本机有任务在执行或等待回执，请稍后重试安装。");
  // Each try downloads again: nothing is kept between them.
  EXPECT_EQ(server.package_requests(), 2);
  // The queue was not reset between the tries, so the zero count covers both of them.
  seen = stages();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "installing"), 0);

  // With the lock free and no task left, the same package gets through to the install step.
  exec("DELETE FROM desktop_dispatch_task");
  EXPECT_EQ(error_text(install("0.2.0")), "无法启动更新安装，请稍后重试。");
  EXPECT_EQ(stages().back(), "installing");
}

TEST_F(UpdateCommands, ProgressMustBeAChannel) {
  struct Case {
    const char* name;
    Ordered args;
  };
  // The arguments fail while they are being read, before the command does any work. A negative id
  // is refused as well, and the error names the argument and the command.
  const Case cases[] = {
      {"missing", {{"version", "0.2.0"}}},
      {"a number", {{"version", "0.2.0"}, {"progress", 7}}},
      {"an object without id", {{"version", "0.2.0"}, {"progress", Ordered::object()}}},
      {"negative id", {{"version", "0.2.0"}, {"progress", {{"__channel", -1}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(error_text(command("install_desktop_update", c.args))
                    .starts_with("invalid args `progress` for command `install_desktop_update`"));
  }
  EXPECT_EQ(server.feed_requests(), 0);
}

TEST_F(UpdateCommands, StatusTaskSendsEachSuccessfulCheckToTheMainWindow) {
  // The page has to listen for the event first; the events checked below are queued for a page
  // that asked for them.
  ASSERT_EQ(app_->backend()
                .call(app_->backend().page_request("main", "shell/event.listen", R"({"event":"desktop-update-status"})"))
                .status,
            200);
  server.set_feed(500, "{}");
  app::start_update_status_task(app_->app(), "main", std::chrono::milliseconds(20));
  while (server.feed_requests() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Three requests at 20 ms apart mean that failing checks have come and gone, and none of them
  // told the page anything. The task also goes on after a failure.
  EXPECT_TRUE(queued().empty());

  server.set_feed(204, "");
  std::vector<Ordered> events;
  // Waits for two events with the same status: a check is reported even when nothing has changed
  // since the last one.
  while (events.size() < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The queue is read as a whole on each pass, so the list starts empty again; otherwise one
    // event would be counted twice.
    events.clear();
    for (const auto& message : queued())
      if (message.value("kind", "") == "event") events.push_back(message);
  }
  for (const auto& event : events) {
    EXPECT_EQ(event["event"], "desktop-update-status");
    EXPECT_EQ(event["payload"], Ordered({{"status", "current"}}));
  }
}

// A build without an update channel.
class UnconfiguredBuild : public ::testing::Test {
 protected:
  // The main loop ends before the App it serves.
  void TearDown() override { backend.stop(); }

  void SetUp() override {
    // Takes the updater out of a context that is otherwise built as usual; the rest of the set-up
    // then runs as for a build that has a channel.
    context.updater.reset();
    (void)backend.init(shell_app);
    app::configure_app(shell_app, context);
    // Creates the window and registers the states on the main loop. freeze_states() has to come
    // last, after the states that the commands look up are in place.
    backend.on_main([this] {
      (void)app::create_main_window(shell_app, context);
      const auto path = home.root() / "state.sqlite3";
      shell_app.manage(app::update_channel_of(context, [](int) {}));
      shell_app.manage(app::StateStore{path});
      shell_app.manage(zarn::cloud::new_cloud(path));
      shell_app.manage(app::new_blocking_gate(app::local_gate_limit));
      shell_app.freeze_states();
      return 0;
    });
  }
  zarn::shell::HttpReply command(std::string_view name, std::string body) {
    return backend.call(backend.page_request("main", "cmd/" + std::string(name), std::move(body)));
  }

  // The order of the members matters: `shell_app` refers to `backend`, so it is built after it and
  // destroyed before it. That is why TearDown stops the loop while both still exist.
  test_support::TempHome home;
  zarn::testing::HeadlessShell backend;
  zarn::shell::App shell_app{backend};
  zarn::ui_config::AppContext context = zarn::ui_config::build_app_context(zarn::shell::embedded_assets());
};

TEST_F(UnconfiguredBuild, CheckSaysSoAndInstallIsRefused) {
  // A missing channel is a normal answer for the check, with status 200, but an error for the
  // install. The install arguments are well formed, so it is not they that cause the refusal.
  const auto check = command("check_desktop_update", "{}");
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(check.body, R"({"status":"unconfigured"})");
  EXPECT_EQ(error_text(command("install_desktop_update", R"({"version":"0.2.0","progress":{"__channel":1}})")),
            "当前安装包尚未配置更新渠道。");
}

}  // namespace
