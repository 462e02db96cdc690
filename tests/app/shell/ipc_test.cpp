// The bridge's checks before anything runs, the built-ins behind their
// permission table, the per-view poll queue, and the page files.
#include <algorithm>

#include "shell/assets.hpp"
#include "shell/ipc.hpp"
#include "shell_fixture.hpp"

namespace zarn::testing {
namespace {

// Sends page requests through the app's backend and compares the replies, the logs and the
// recorded window operations. IpcTest starts and sets up the app; its request helper builds a
// request that a test may alter before call sends it. PollTest adds polls on background threads,
// because a poll with nothing to deliver holds its caller until a message, a newer poll or the
// timeout answers it. The tests reach the queue itself through on_main. Path and MIME rules are
// tested as plain functions, while serving the embedded page needs the running app.
class IpcTest : public ShellTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(app_->setup()) << app_->setup().error();
  }
  // Unaltered, the result is accepted as a POST from the app's own page, so a test changes just
  // the field it is about. The body defaults to an empty JSON object for calls that take no
  // arguments.
  shell::IpcRequest request(std::string label, std::string path, std::string body = "{}") {
    return app_->backend().page_request(label, std::move(path), std::move(body));
  }
  shell::HttpReply call(shell::IpcRequest r) { return app_->backend().call(std::move(r)); }
};

struct CallerCase {
  std::string name;
  std::string method;
  // Unset means that the request carries no origin at all, which is a different case from the text
  // "null" of an opaque origin.
  std::optional<std::string> origin;
  // Unset means that the request comes from none of the app's views.
  std::optional<shell::CallerView> caller;
  int status;
};

TEST_F(IpcTest, RequestsFromAnythingButOurPageInOurViewsAreRefused) {
  const shell::CallerView ours{.label = "main", .kind = shell::WindowKind::AppPage, .url = "shopdesk://localhost/"};
  const CallerCase cases[] = {
      {"GET", "GET", "shopdesk://localhost", ours, 405},
      {"PUT", "PUT", "shopdesk://localhost", ours, 405},
      {"no origin", "POST", std::nullopt, ours, 403},
      {"opaque origin", "POST", "null", ours, 403},
      {"foreign origin", "POST", "https://evil.example", ours, 403},
      {"origin with a trailing slash", "POST", "shopdesk://localhost/", ours, 403},
      {"not our view", "POST", "shopdesk://localhost", std::nullopt, 403},
      {"site window", "POST", "shopdesk://localhost",
       shell::CallerView{.label = "main", .kind = shell::WindowKind::Site, .url = "shopdesk://localhost/"}, 403},
      {"view on a foreign page", "POST", "shopdesk://localhost",
       shell::CallerView{.label = "main", .kind = shell::WindowKind::AppPage, .url = "https://evil.example/"}, 403},
      {"OPTIONS from elsewhere", "OPTIONS", "https://evil.example", ours, 403},
  };
  for (const auto& c : cases) {
    // The rows share one valid command, so a refusal can't be put down to a bad path or body.
    auto r = request("main", "cmd/record_user_action", R"({"action":"update.check"})");
    r.method = c.method;
    r.origin = c.origin;
    r.caller = c.caller;
    auto reply = call(std::move(r));
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_TRUE(reply.body.empty()) << c.name;
    // Without this header a browser withholds a cross-origin reply from the page that asked for
    // it.
    EXPECT_FALSE(reply.headers.contains("Access-Control-Allow-Origin")) << c.name;
  }
  // The status alone would not show that the command stayed unrun, so its action is looked for in
  // the log after all the rows.
  EXPECT_EQ(count_of(log_text("user-actions"), "update.check"), 0u);
}

// Browsers send OPTIONS ahead of a cross-origin POST with a JSON content type or a custom header.
// The path and body here name a real command, which must not run until the POST itself arrives.
TEST_F(IpcTest, APreflightFromOurOriginIsAnsweredAndRunsNothing) {
  auto r = request("main", "cmd/record_user_action", R"({"action":"update.check"})");
  r.method = "OPTIONS";
  auto reply = call(std::move(r));
  EXPECT_EQ(reply.status, 204);
  EXPECT_EQ(reply.headers["Access-Control-Allow-Methods"], "POST");
  // A header missing from this list would make the browser drop the POST that follows, so a new
  // request header of the page has to be added here too.
  EXPECT_EQ(reply.headers["Access-Control-Allow-Headers"], "content-type, x-expected-account");
  EXPECT_EQ(count_of(log_text("user-actions"), "update.check"), 0u);
}

TEST_F(IpcTest, RepliesCarryOurOriginAndABodyOverTheCapIsRefused) {
  auto ok = call(request("main", "shell/app.version"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "\"0.1.1\"");
  EXPECT_EQ(ok.headers["Access-Control-Allow-Origin"], "shopdesk://localhost");
  // Keeps the browser from answering a later call out of its cache.
  EXPECT_EQ(ok.headers["Cache-Control"], "no-store");

  auto big = request("main", "cmd/record_user_action");
  // One byte over the cap is the smallest body to be refused. It is all blanks, so the error has
  // to come from the size and not from reading the content.
  big.body.assign(shell::ipc_body_limit + 1, ' ');
  EXPECT_EQ(error_text(call(std::move(big))), "IPC request body too large");
}

struct BuiltinCase {
  std::string label;
  std::string name;
  std::string body;
  int status;
  std::string answer;  // JSON text of the reply
};

// Permission depends on the window and the name together: app.version answers main with 200, yet
// gives the toolbox window 400. Refusals carry their message as a JSON string, hence the escaped
// quotes in the expected answers.
TEST_F(IpcTest, BuiltinsRunOnlyFromTheMainWindowAndOnlyThoseThePageUses) {
  const BuiltinCase cases[] = {
      {"main", "app.version", "{}", 200, "\"0.1.1\""},
      {"main", "app.identifier", "{}", 200, "\"com.zarn.shopdesk\""},
      {"main", "window.minimize", "{}", 200, "null"},
      {"main", "window.set_title", R"({"title":"x"})", 400, "\"Command window.set_title not allowed\""},
      {"main", "window.hide", "{}", 400, "\"Command window.hide not allowed\""},
      {"main", "opener.open_url", "{}", 400, "\"Command opener.open_url not allowed\""},
      {"toolbox-portal-local-help", "event.listen", R"({"event":"desktop-diagnostics"})", 400,
       "\"Command event.listen not allowed\""},
      {"toolbox-portal-local-help", "app.version", "{}", 400, "\"Command app.version not allowed\""},
  };
  for (const auto& c : cases) {
    auto reply = call(request(c.label, "shell/" + c.name, c.body));
    EXPECT_EQ(reply.status, c.status) << c.label << " " << c.name;
    EXPECT_EQ(reply.body, c.answer) << c.label << " " << c.name;
  }
  auto main = app_->backend().window("main");
  ASSERT_TRUE(main);
  // The list is compared whole, so it also shows that the refused window.hide left nothing behind.
  // Of the table's rows, just window.minimize adds an operation.
  EXPECT_EQ(main->operations, std::vector<std::string>({"show", "focus", "minimize"}));
  // The title is still the one the app gave itself, not the "x" of the refused window.set_title.
  EXPECT_EQ(main->wanted.title, "Valtmoren跨境工具箱桌面端 · v0.1.1");
}

TEST_F(IpcTest, WindowBuiltinsActOnTheCallersOwnWindow) {
  // The label in the body names another window and must be ignored: the window acted on follows
  // from the caller.
  for (const char* name : {"window.toggle_maximize", "window.double_click_maximize", "window.start_dragging"})
    EXPECT_EQ(call(request("main", std::string("shell/") + name, R"({"label":"other"})")).status, 200) << name;
  auto main = app_->backend().window("main");
  ASSERT_TRUE(main);
  // The first call maximizes the window and the second restores it, so the end state is the same
  // as if neither had run. The counts below tell these two apart.
  EXPECT_FALSE(main->maximized);  // toggled twice
  EXPECT_EQ(std::count(main->operations.begin(), main->operations.end(), "toggle_maximize"), 1);
  EXPECT_EQ(std::count(main->operations.begin(), main->operations.end(), "double_click_maximize"), 1);
  EXPECT_EQ(std::count(main->operations.begin(), main->operations.end(), "begin_move_drag"), 1);

  // The page's close takes the close-to-tray road.
  EXPECT_EQ(call(request("main", "shell/window.close")).status, 200);
  main = app_->backend().window("main");
  ASSERT_TRUE(main);
  // The window can still be found by its label after the close; it is hidden, not gone.
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(count_of(log_text("task-diagnostics"), "event=desktop_window_hidden pid=" + pid_text() +
                                                       " reason=close_to_tray"),
            1u);
}

// ---- poll ----------------------------------------------------------------------

class PollTest : public IpcTest {
 protected:
  // A poll may block until something answers it, so it gets a thread of its own. The value of
  // after is the highest sequence number the page has already seen. A future from std::async waits
  // for its thread when destroyed, so a test that leaves a poll unanswered ends no sooner than
  // that poll does.
  std::future<shell::HttpReply> poll_async(std::string label, std::uint64_t after) {
    return std::async(std::launch::async, [this, label, after] {
      return call(request(label, "shell/poll", R"({"after":)" + std::to_string(after) + "}"));
    });
  }
  // The lambda captures by reference, which holds because on_main returns the call's result and so
  // has finished before the arguments go out of scope.
  void emit(const std::string& label, const std::string& event, shell::Json payload) {
    app_->backend().on_main([&] { return app_->app().ipc().emit(label, event, std::move(payload)); });
  }
  void wait_until_polling(const std::string& label) {
    // The poll is parked once the queue is empty and a reply is pending.
    for (int i = 0; i < 1000; ++i) {
      // The state is read on the main side, as the other queue calls are. With 1000 tries 2 ms
      // apart the wait lasts about two seconds at least; then it returns anyway and the test's own
      // expectations decide.
      if (app_->backend().on_main([&] { return app_->app().ipc().polling(label); })) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

TEST_F(PollTest, EventsReachOnlyListeningViewsAndPollsSeeOnlyNewerMessages) {
  // With no listener, emit returns false and queues nothing. It uses up no sequence number either:
  // the first message delivered below has number 1.
  auto not_listening = app_->backend().on_main(
      [&] { return app_->app().ipc().emit("main", "desktop-diagnostics", nullptr); });
  EXPECT_FALSE(not_listening);

  ASSERT_EQ(call(request("main", "shell/event.listen", R"({"event":"desktop-diagnostics"})")).status, 200);
  emit("main", "desktop-diagnostics", nullptr);
  // Two equal events are not merged into one; the poll below has to return both.
  emit("main", "desktop-diagnostics", nullptr);

  // Numbers start at 1, so asking for what comes after 0 returns the whole queue. Two messages are
  // waiting, so this poll is answered without parking.
  auto first = shell::Json::parse(poll_async("main", 0).get().body);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["seq"], 1);
  EXPECT_EQ(first[0]["kind"], "event");
  EXPECT_EQ(first[0]["event"], "desktop-diagnostics");
  EXPECT_TRUE(first[0]["payload"].is_null());

  emit("main", "desktop-diagnostics", shell::Json{{"n", 3}});
  // The page has seen 1 and 2, so just message 3 comes back.
  auto newer = shell::Json::parse(poll_async("main", 2).get().body);
  ASSERT_EQ(newer.size(), 1u);
  EXPECT_EQ(newer[0]["seq"], 3);

  ASSERT_EQ(call(request("main", "shell/event.unlisten", R"({"event":"desktop-diagnostics"})")).status, 200);
  auto unlistened = app_->backend().on_main(
      [&] { return app_->app().ipc().emit("main", "desktop-diagnostics", nullptr); });
  EXPECT_FALSE(unlistened);
}

TEST_F(PollTest, ANewPollAnswersTheOlderOneAndAParkedPollWakesOnAMessage) {
  ASSERT_EQ(call(request("main", "shell/event.listen", R"({"event":"desktop-update-status"})")).status, 200);
  auto older = poll_async("main", 0);
  // Each poll runs on its own thread, so without this wait the second one could arrive first and
  // the roles would be swapped.
  wait_until_polling("main");
  auto newer = poll_async("main", 0);
  // The displaced poll gets an empty list rather than an error. Taking its answer here also makes
  // sure that the next wait can't mistake it for the newer poll.
  EXPECT_EQ(older.get().body, "[]");
  // The newer poll must be parked before the emit; otherwise the message would just sit in the
  // queue and no wake-up would be tested.
  wait_until_polling("main");
  emit("main", "desktop-update-status", shell::Json{{"status", "current"}});
  auto woken = shell::Json::parse(newer.get().body);
  ASSERT_EQ(woken.size(), 1u);
  EXPECT_EQ(woken[0]["payload"]["status"], "current");
}

TEST_F(PollTest, AnIdlePollIsAnsweredEmptyAndTheToolboxWindowsMayPoll) {
  // A short timeout lets an idle poll end in about 20 ms, so the test need not sit out the normal
  // one.
  app_->backend().on_main([&] { app_->app().ipc().set_poll_timeout(std::chrono::milliseconds(20)); });
  EXPECT_EQ(poll_async("main", 0).get().body, "[]");
  // This window is refused event.listen and app.version, but polling is open to it.
  EXPECT_EQ(poll_async("toolbox-portal-local-help", 0).get().body, "[]");
}

TEST_F(PollTest, ANewPageLoadForgetsQueueListenersAndChannels) {
  ASSERT_EQ(call(request("main", "shell/event.listen", R"({"event":"desktop-diagnostics"})")).status, 200);
  emit("main", "desktop-diagnostics", nullptr);
  // A channel is tied to the page load that opened it, so the test takes the current load's number
  // before the next page is committed.
  const auto old_load = app_->backend().on_main([&] { return app_->app().ipc().page_load("main"); });
  const shell::ChannelRef channel{.label = "main", .page_load = old_load, .id = 1};
  // The same channel works while its page load is current, so its refusal below comes from the
  // commit and not from a badly formed reference.
  EXPECT_TRUE(app_->backend().on_main([&] { return app_->app().ipc().send_channel(channel, shell::Json{{"stage", "verifying"}}); }));

  // From here the window counts as showing a new page. Nothing meant for the old one may reach it:
  // the queue is emptied, the listener is dropped, and the old load number no longer matches.
  app_->backend().on_main([&] { shell::page_committed(app_->app(), "main"); });
  EXPECT_TRUE(app_->backend().on_main([&] { return app_->app().ipc().pending("main"); }).empty());
  EXPECT_FALSE(app_->backend().on_main([&] { return app_->app().ipc().emit("main", "desktop-diagnostics", nullptr); }));
  EXPECT_FALSE(app_->backend().on_main([&] { return app_->app().ipc().send_channel(channel, shell::Json{}); }));
}

// ---- page files -------------------------------------------------------------------

struct PathCase {
  std::string request;
  // Unset means that there is no entry to serve.
  std::optional<std::string> entry;
};

// A path may name an entry outright, or leave out ".html" or "/index.html"; anything else falls
// back to the root index.html. Escapes are decoded first: "/%64ocs" becomes "/docs", which leads
// to docs.html. A trailing slash makes no difference.
TEST(Assets, PathRulesPickTheEntry) {
  const std::string_view table[] = {"index.html", "assets/app.js", "docs.html", "guide/index.html"};
  const PathCase cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/x", "index.html"},
      {"/x/", "index.html"},
      {"/index.html", "index.html"},
      {"/assets/app.js", "assets/app.js"},
      {"/assets%2Fapp.js", "assets/app.js"},
      {"/assets/app.js/", "assets/app.js"},
      {"/docs", "docs.html"},
      {"/guide", "guide/index.html"},
      {"/guide/", "guide/index.html"},
      {"/%64ocs", "docs.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::resolve_asset_path(table, c.request), c.entry) << c.request;
  // Without a root index.html the fallback has nothing to land on, so the result is empty.
  const std::string_view no_index[] = {"assets/app.js"};
  EXPECT_EQ(shell::resolve_asset_path(no_index, "/nothing"), std::nullopt);
}

TEST(Assets, MimeTypesFollowTheExtension) {
  EXPECT_EQ(shell::asset_mime("assets/index-1.js"), "text/javascript");
  EXPECT_EQ(shell::asset_mime("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(shell::asset_mime("assets/a.css"), "text/css");
  EXPECT_EQ(shell::asset_mime("assets/logo.png"), "image/png");
}

TEST_F(IpcTest, TheEmbeddedPageIsServedWithItsPolicy) {
  // The counts here and below are those of the page built into the program, so a page build that
  // adds or drops a file or an inline script needs them updated.
  ASSERT_EQ(shell::embedded_assets().size(), 13u);
  const auto hashes = shell::embedded_script_hashes();
  ASSERT_EQ(hashes.size(), 2u);
  // The served policy is the configured one plus a script-src part built from the hashes. An
  // inline script whose hash is absent would be blocked by the browser.
  const std::string expected_csp =
      app_->context().csp + "; script-src 'self' " + std::string(hashes[0]) + " " + std::string(hashes[1]);
  EXPECT_EQ(app_->context().csp,
            "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: https://thirdwx.qlogo.cn https://wx.qlogo.cn; "
            "frame-src https://test-api.valtmoren.example https://api.valtmoren.example");
  // Paths that fall back to index.html must carry the policy too, or the page would run without it
  // when opened at such an address.
  for (const char* path : {"/", "/x", "/x/", "/index.html"}) {
    auto page = shell::serve_asset(app_->app(), path);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_EQ(page.mime, "text/html; charset=utf-8") << path;
    EXPECT_EQ(page.headers["Content-Security-Policy"], expected_csp) << path;
    EXPECT_NE(page.body.find("<script"), std::string::npos) << path;
  }
  for (const auto& asset : shell::embedded_assets()) {
    if (!asset.path.ends_with(".js")) continue;
    auto script = shell::serve_asset(app_->app(), "/" + std::string(asset.path));
    EXPECT_EQ(script.mime, "text/javascript");
    EXPECT_EQ(script.body.size(), asset.size);
    // The policy belongs to the document that loads the scripts, so it is sent with the page
    // alone.
    EXPECT_FALSE(script.headers.contains("Content-Security-Policy"));
  }
}

}  // namespace
}  // namespace zarn::testing
