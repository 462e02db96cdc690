// The whole desktop program, set up by the test bridge in a process of its
// own, runs its dispatch worker against the fake cloud while a compliance
// task of the cloud is on its way to the extension; then the program is
// ended with SIGKILL and started again over the same data folder, as a user
// starts it after a crash, or the user signs out and in again, or pairs the
// device anew. The host is played by this test in the shared state database
// with the host's own operations: it keeps its plug-in query port alive,
// answers the shop-list questions, hands queued tasks to the extension and
// stores the extension's answers, and it goes on through the restart, as a
// browser does. Every case ends with each task settled once and the queue
// empty, so that nothing is left to keep the browser's connection busy.
#include <gtest/gtest.h>

#include <httplib.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "desktop_core/cloud_tasks.hpp"
#include "desktop_core/dispatch.hpp"
#include "desktop_core/plugin_port.hpp"
#include "desktop_core/state.hpp"
#include "fake_cloud.hpp"
#include "fake_extension.hpp"
#include "login_fixture.hpp"
#include "platform/clock.hpp"
#include "platform/path_text.hpp"
#include "temp_state.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr std::string_view restart_api = "/api/multistore_api/v1/temu-multistore";
constexpr std::string_view sign_page = "/api/plugin/sign/getPage";
constexpr std::string_view restart_connection = "conn-1";
constexpr std::string_view restart_profile = "p1";
constexpr std::string_view restart_task_id = "5c8e1f2a-7b3d-4e6f-a9c0-1d2e3f4a5b6c";
// Passes run every 5 s; a deadline only stops a test that went wrong.
constexpr auto settle_time = 120s;

std::string restart_at(std::string_view path) { return std::string(restart_api) + std::string(path); }
fake_cloud::Reply restart_ok(Json data) { return fake_cloud::json({{"code", 0}, {"data", std::move(data)}}); }
std::int64_t unix_now() { return platform::unix_seconds().value_or(0); }

enum class Stage { Queued, AtExtension, Answered };
enum class Break { Kill, SignOutAndIn, Repair };

struct RestartCase {
  const char* name;
  Stage stage;        // how far the first attempt got before the break
  Break interruption;
  // What becomes of the first attempt: completed (after the break) or given
  // up, in which case the cloud offers the task again and the second
  // attempt is claimed and completed on the same browser.
  bool first_completed;
};

std::string case_name(const testing::TestParamInfo<RestartCase>& info) { return info.param.name; }
void PrintTo(const RestartCase& c, std::ostream* out) { *out << c.name; }

// The host of one browser profile, on its own thread, through the host's
// statements on the shared database.
class StandInHost {
 public:
  explicit StandInHost(std::filesystem::path state) : state_(std::move(state)), thread_([this] { run(); }) {}
  ~StandInHost() {
    stop_ = true;
    thread_.join();
  }
  StandInHost(const StandInHost&) = delete;
  StandInHost& operator=(const StandInHost&) = delete;

  void deliver(bool on) { deliver_ = on; }
  // The attempts handed to the extension, in order.
  std::vector<std::string> delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
  }
  // The extension's answer to the task it holds, as the host stores it.
  bool answer() {
    const desktop_core::json::Value reply{
        {"type", "query_result"}, {"requestId", restart_task_id}, {"ok", true}, {"data", {{"submittedCount", 3}}}};
    auto stored = desktop_core::store_dispatch_result(state_, std::string(restart_connection), reply);
    return stored && *stored;
  }

 private:
  void run() {
    while (!stop_) {
      turn();
      std::this_thread::sleep_for(100ms);
    }
  }
  void turn() {
    auto question = desktop_core::poll_plugin_port(state_, std::string(restart_connection));
    if (!question) {
      if (question.error() == desktop_core::ErrorCode::PluginQueryOffline)
        (void)desktop_core::register_plugin_port(state_, std::string(restart_connection), std::string(restart_profile));
      return;
    }
    if (*question && (**question).value("action", "") == "GET_TEMU_SHOPS") {
      const desktop_core::json::Value reply{
          {"type", "query_result"},
          {"requestId", (**question)["requestId"]},
          {"ok", true},
          {"data", {{"platform", 1}, {"mallList", {{{"mallId", "123"}, {"subjectId", "S1"}}}}}}};
      (void)desktop_core::store_plugin_query_result(state_, std::string(restart_connection), reply);
    }
    if (!deliver_) return;
    auto message = desktop_core::next_dispatch_delivery(state_, std::string(restart_connection));
    if (!message || !*message) return;
    // The attempt is not in the message; the row stays until it is answered.
    const auto attempt = delivered_attempt();
    std::lock_guard lock(mutex_);
    delivered_.push_back(attempt);
  }
  std::string delivered_attempt() const {
    sqlite3* db = nullptr;
    std::string attempt;
    if (sqlite3_open_v2(platform::path_to_utf8(state_).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT attempt_id FROM desktop_dispatch_task WHERE delivered=1", -1, &s, nullptr) ==
              SQLITE_OK &&
          sqlite3_step(s) == SQLITE_ROW)
        attempt = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return attempt;
  }

  std::filesystem::path state_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> deliver_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> delivered_;
  std::thread thread_;
};

class Restart : public testing::TestWithParam<RestartCase> {
 protected:
  void SetUp() override {
    state = *desktop_core::state_database_path();
    ASSERT_TRUE(desktop_core::open_state_database(state));
    // The browser profile of the account's shop, as the profile store holds it.
    cloud_test::add_browser_profile(state, fake.origin() + "/api/multistore_api|42", std::string(restart_profile));
    script_cloud();
    start();
    ASSERT_FALSE(HasFatalFailure());
    sign_in();
    pair();
    host.emplace(state);
  }
  void TearDown() override {
    host.reset();
    stop();
  }

  void script_cloud() {
    fake.script("POST", "/api/tool_api/user/login", fake_cloud::json({{"code", 0}, {"data", {{"token", toolbox_token}}}}));
    fake.script("GET", "/api/tool_api/user/getUserInfo", fake_cloud::json({{"code", 0}, {"data", {{"userId", 42}}}}));
    fake.script("POST", restart_at("/pairings"), restart_ok({{"pairingCode", std::string(43, 'p')}}));
    fake.script("POST", restart_at("/pairings/exchange"),
                restart_ok({{"deviceToken", std::string(43, 'd')}, {"deviceId", "7f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c88"}}));
    fake.script("GET", restart_at("/shops"),
                restart_ok({{"shops", Json::array({{{"platform", 1}, {"mallId", "123"}, {"name", "一号店"}}})},
                    {"targets", {{{"profileId", restart_profile}, {"platform", 1}, {"mallId", "123"}, {"subjectId", "S1"}}}},
                    {"withinAccountQuota", true},
                    {"expiresAt", unix_now() + 10'000'000}}));
    fake.script("GET", restart_at("/account/shops"),
                restart_ok(Json::array({{{"platform", 1}, {"mallId", "123"}}, {{"platform", 1}, {"mallId", 456}}})));
    fake.script("POST", std::string(sign_page),
                restart_ok({{"list", {{{"templateId", "tpl-1"}, {"mallId", 456}, {"platform", 1},
                               {"data", {{{"task_type", 25}}, {{"task_type", 7}}}}}}},
                    {"total", 1}}));
    fake.script("POST", restart_at("/tasks/readiness"), restart_ok(nullptr));
    fake.script("POST", restart_at("/tasks/claim"), restart_ok(nullptr));
    fake.script("POST", restart_at("/tasks/heartbeat"), restart_ok(false));
    fake.script("POST", restart_at("/tasks/complete"), restart_ok(nullptr));
  }

  // ---- the program ----
  void start() {
    const auto& root = home.root();
    auto child = peers::ChildProcess::spawn({.argv = {SHOPDESK_TEST_BRIDGE},
                                             .env = {{"SHOPDESK_TEST_SERVICE_ORIGIN", fake.origin()},
                                                     {"XDG_CACHE_HOME", (root / "cache").string()},
                                                     {"XDG_STATE_HOME", (root / "state").string()},
                                                     {"XDG_RUNTIME_DIR", root.string()}},
                                             .working_dir = std::nullopt});
    ASSERT_TRUE(child.has_value()) << child.error();
    program.emplace(std::move(*child));
    // Set-up runs the start-up's cancellations before it answers.
    const auto ready = program->read_line(60s);
    ASSERT_TRUE(ready.has_value()) << program->stderr_text(1s);
    const auto line = Json::parse(*ready);
    bridge.emplace("127.0.0.1", line["port"].get<int>());
    bridge->set_read_timeout(90, 0);
    auto attached = bridge->Post("/__test/attach", {{"x-shell-test-token", line["token"].get<std::string>()}},
                                 R"({"label":"main"})", "application/json");
    ASSERT_TRUE(attached && attached->status == 200);
    page_token = Json::parse(attached->body)["pageToken"];
  }
  void kill() {
    program->kill(peers::Signal::Kill);
    ASSERT_EQ(program->wait(30s).value_or(-1), 128 + 9);
    bridge.reset();
    program.reset();
  }
  void stop() {
    if (!program) return;
    program->close_stdin();
    if (!program->wait(30s)) program->kill(peers::Signal::Kill);
    program.reset();
  }
  // A command as the page calls it; its JSON answer.
  Json command(std::string_view name, const Json& body = Json::object()) {
    auto reply = bridge->Post("/__ipc/cmd/" + std::string(name), {{"x-shell-page-token", page_token}}, body.dump(),
                              "application/json");
    EXPECT_TRUE(reply && reply->status == 200) << name << ": " << (reply ? reply->body : "no reply");
    return reply ? Json::parse(reply->body, nullptr, false) : Json();
  }
  void sign_in() { command("desktop_login", {{"environment", "production"}, {"phone", "13800005678"}, {"password", "pw"}}); }
  void pair() { EXPECT_EQ(command("cloud_connect").value("status", ""), "connected"); }

  // ---- the cloud ----
  // What reached the cloud at `path` after the journal's first `from`
  // requests, of one attempt or of all.
  std::vector<fake_cloud::Request> sent(std::string_view path, std::size_t from = 0, std::string_view attempt = "") const {
    const auto journal = fake.journal();
    std::vector<fake_cloud::Request> out;
    for (std::size_t i = from; i < journal.size(); ++i) {
      if (journal[i].path != restart_at(path)) continue;
      if (!attempt.empty() && Json::parse(journal[i].body, nullptr, false).value("attemptId", "") != attempt) continue;
      out.push_back(journal[i]);
    }
    return out;
  }
  // Claims the desktop sent after `from` and before its first completion.
  std::size_t claims_before_completion(std::size_t from) const {
    const auto journal = fake.journal();
    std::size_t claims = 0;
    for (std::size_t i = from; i < journal.size() && journal[i].path != restart_at("/tasks/complete"); ++i)
      if (journal[i].path == restart_at("/tasks/claim")) ++claims;
    return claims;
  }
  // The cloud offers the compliance task to the route's next claim, once a
  // pass from now on shows the route serving compliance (the extension
  // listed the shop): a claim without it would refuse the task.
  void offer(std::string attempt) {
    const auto from = fake.journal().size();
    ASSERT_TRUE(wait_until("route offering compliance", [&] {
      const auto readiness = sent("/tasks/readiness", from);
      if (readiness.empty()) return false;
      const auto targets = Json::parse(readiness.back().body)["targets"];
      return targets.size() == 1 && targets[0]["capabilities"].back() == "UPLOAD_COMPLIANCE";
    }));
    const Json scope{{"filters", {{"mode", "shared"}, {"shared", {{"idKind", "SPU"}}}}},
                     {"complianceTemplates", {{"mode", "shared"}, {"sourceMallId", "456"}, {"reference", "tpl-1"}}}};
    const Json task{{"id", restart_task_id},
                    {"attemptId", attempt},
                    {"profileId", restart_profile},
                    {"platform", 1},
                    {"mallId", "123"},
                    {"subjectId", "S1"},
                    {"action", "UPLOAD_COMPLIANCE"},
                    {"scopeJson", scope.dump()},
                    {"deadline", unix_now() + 3600},
                    {"leaseUntil", unix_now() + 600}};
    fake.script("POST", restart_at("/tasks/claim"), {restart_ok(task), restart_ok(nullptr)});
  }

  // ---- the shared database ----
  std::vector<std::string> rows(const std::string& sql) const {
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    if (sqlite3_open_v2(platform::path_to_utf8(state).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK)
        while (sqlite3_step(s) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
      sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return out;
  }
  // attempt/delivered/cancelled/answered of each task row.
  std::vector<std::string> tasks() const {
    return rows("SELECT attempt_id||'/'||delivered||'/'||cancelled||'/'||(result IS NOT NULL) FROM desktop_dispatch_task");
  }

  // False, with a failure, when the state did not come.
  bool wait_until(const std::string& what, const std::function<bool()>& reached) {
    const auto deadline = std::chrono::steady_clock::now() + settle_time;
    while (!reached()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no " << what << "; task rows (attempt/delivered/cancelled/answered) "
                      << testing::PrintToString(tasks());
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
  // Passes that ran to their readiness report from now on.
  bool wait_passes(std::size_t count) {
    const auto from = fake.journal().size();
    return wait_until(fmt::format("{} passes", count), [&] { return sent("/tasks/readiness", from).size() >= count; });
  }

  static constexpr std::string_view toolbox_token = "tok-7c1d9e0a55b24f0e";
  test_support::TempHome home;
  fake_cloud::FakeCloud fake;
  std::filesystem::path state;
  std::optional<peers::ChildProcess> program;
  std::optional<httplib::Client> bridge;
  std::string page_token;
  std::optional<StandInHost> host;
};

TEST_P(Restart, TheTaskAtTheBreakIsSettledOnceAndTheBrowserIsFreeAfterwards) {
  const RestartCase& c = GetParam();
  host->deliver(c.stage != Stage::Queued);
  if (c.stage == Stage::Answered) fake.script("POST", restart_at("/tasks/complete"), fake_cloud::json({{"code", 1}}));
  offer("att-1");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_until("first attempt queued", [&] { return !tasks().empty(); }));
  if (c.stage != Stage::Queued) {
    ASSERT_TRUE(wait_until("hand-over", [&] { return host->delivered().size() == 1; }));
  }
  if (c.stage == Stage::Answered) {
    ASSERT_TRUE(host->answer());
    ASSERT_TRUE(wait_until("unacknowledged completion", [&] { return !sent("/tasks/complete", 0, "att-1").empty(); }));
  }

  std::size_t mark = 0;  // the journal's length at the break
  switch (c.interruption) {
    case Break::Kill:
      kill();
      if (c.stage == Stage::Answered) fake.script("POST", restart_at("/tasks/complete"), restart_ok(nullptr));
      mark = fake.journal().size();
      start();
      ASSERT_FALSE(HasFatalFailure());
      EXPECT_FALSE(command("desktop_current_login").is_null()) << "the saved login is restored";
      break;
    case Break::SignOutAndIn:
      mark = fake.journal().size();
      command("desktop_logout");
      sign_in();
      break;
    case Break::Repair:
      mark = fake.journal().size();
      pair();
      break;
  }
  host->deliver(true);

  if (c.first_completed) {
    if (c.stage == Stage::AtExtension) {
      ASSERT_TRUE(wait_until("heartbeat of the task at the extension",
                             [&] { return !sent("/tasks/heartbeat", mark, "att-1").empty(); }));
      ASSERT_TRUE(host->answer());
    }
    ASSERT_TRUE(wait_until("empty queue", [&] { return tasks().empty(); }));
    EXPECT_EQ(claims_before_completion(mark), 0u) << "the browser is busy while its task is open";
  } else {
    // The cloud no longer hears of the first attempt, lets its lease lapse
    // and offers the task again; the same browser takes it.
    offer("att-2");
    ASSERT_FALSE(HasFatalFailure());
    const auto handed = c.stage == Stage::Queued ? 1u : 2u;
    ASSERT_TRUE(wait_until("hand-over of the second attempt", [&] { return host->delivered().size() == handed; }));
    if (c.interruption == Break::Kill) {
      EXPECT_TRUE(sent("/tasks/heartbeat", mark, "att-1").empty()) << "the first attempt was given up";
    }
    ASSERT_TRUE(host->answer());
    ASSERT_TRUE(wait_until("empty queue", [&] { return tasks().empty(); }));
  }
  ASSERT_TRUE(wait_passes(2));

  const auto completions = sent("/tasks/complete", mark);
  ASSERT_EQ(completions.size(), 1u) << "one completion after the break";
  const auto body = Json::parse(completions[0].body);
  EXPECT_EQ(body["attemptId"], c.first_completed ? "att-1" : "att-2");
  EXPECT_EQ(body["status"], "SUCCEEDED");
  EXPECT_EQ(body["units"], 3);
  std::vector<std::string> expected;
  if (c.stage != Stage::Queued) expected.push_back("att-1");
  if (!c.first_completed) expected.push_back("att-2");
  EXPECT_EQ(host->delivered(), expected) << "each attempt reaches the extension once";
  EXPECT_TRUE(tasks().empty());
  EXPECT_EQ(rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, Restart,
    testing::Values(RestartCase{"KilledWhileQueued", Stage::Queued, Break::Kill, false},
                    RestartCase{"KilledAtTheExtension", Stage::AtExtension, Break::Kill, true},
                    RestartCase{"KilledWithAnUnacknowledgedResult", Stage::Answered, Break::Kill, true},
                    RestartCase{"SignedOutAndInAtTheExtension", Stage::AtExtension, Break::SignOutAndIn, false},
                    RestartCase{"PairedAgainAtTheExtension", Stage::AtExtension, Break::Repair, false}),
    case_name);

}  // namespace
