// Whole dispatch passes against the fake cloud. The host's side of the
// state database (plug-in query ports, answers, delivered tasks and stored
// results) is written by the tests through the host's own operations or,
// for results of exact shapes, straight into the row.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fmt/format.h>

#include "cloud/device.hpp"
#include "desktop_core/cloud_task_results.hpp"
#include "desktop_core/cloud_tasks.hpp"
#include "desktop_core/dispatch.hpp"
#include "desktop_core/plugin_port.hpp"
#include "deep_json.hpp"
#include "dispatch/pass.hpp"
#include "login_fixture.hpp"
#include "profiles/browser_profiles.hpp"

#ifdef _WIN32
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "desktop_core/profile_database.hpp"
#include "desktop_core/state.hpp"
#include "shopdesk/build_settings.hpp"
#include "test_support.hpp"
#endif

namespace {

using namespace cloud_test;
using zarn::app::LogLevel;
using zarn::dispatch::DispatchWorkerState;
using Value = nlohmann::json;

constexpr std::string_view api = "/api/multistore_api/v1/temu-multistore";
constexpr std::string_view connection = "conn-1";
// Every claim a case builds carries this id, so a second offer of the task differs from the first
// only by its attempt id.
constexpr std::string_view task_id = "7d0c5b8e-3f4a-4c2b-9e1d-2a6b8c0d4e5f";

std::string at(std::string_view path) { return std::string(api) + std::string(path); }
// Wraps data in the success envelope the cloud client reads. What null or false means depends on
// the endpoint: a null claim offers no task, and a false heartbeat lets the task go on.
fake_cloud::Reply ok(Ordered data) { return fake_cloud::json({{"code", 0}, {"data", std::move(data)}}); }

// The platform is a JSON value rather than an int so that a case can send 1.0 or "1", which must
// not count as the integer 1.
Ordered target(std::string profile, std::string subject, std::string mall, Ordered platform = 1) {
  return {{"profileId", profile}, {"platform", platform}, {"mallId", mall}, {"subjectId", subject}};
}

// The scope travels as JSON text inside the task, not as a nested object, so it is parsed
// separately from the reply. The caller sets the lease end: t0 + 600 is still running, while t0
// itself already counts as over.
Ordered claimed(std::string action, std::int64_t lease, Ordered scope = Ordered::object()) {
  return {{"id", task_id},       {"attemptId", "att-1"}, {"profileId", "p1"},       {"platform", 1},
          {"mallId", "M1"},      {"subjectId", "S1"},    {"action", action},        {"scopeJson", scope.dump()},
          {"deadline", t0 + 3600}, {"leaseUntil", lease}};
}

// A missing result means SQL NULL, that is, no answer stored yet; a stored text, even a broken
// one, is a result that the next pass must deal with.
struct Row {
  std::string payload;
  bool cancelled = false;
  std::optional<std::string> result;
};

// Starts each test from a state in which a pass works but finds nothing to do: a signed-in
// account, a paired device, profile p1 with a live port, one bound shop, and a cloud that accepts
// readiness and offers no task. A test then changes the one reply or row it is about.
class PassTest : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    sign_in();
    store_device_token();
    add_profile("p1");
    ASSERT_TRUE(desktop_core::register_plugin_port(store, std::string(connection), "p1"));
    device_data({target("p1", "S1", "M1")});
    fake.script("POST", at("/tasks/readiness"), ok(nullptr));
    fake.script("POST", at("/tasks/claim"), ok(nullptr));
    fake.script("POST", at("/tasks/heartbeat"), ok(false));
    fake.script("POST", at("/tasks/complete"), ok(nullptr));
  }

  void add_profile(const std::string& profile) { add_browser_profile(store, *login_owner_key(*cloud), profile); }
  // The quota is a JSON value because a case sends text in its place; the targets may likewise be
  // something other than an array.
  void device_data(Ordered targets, Ordered quota = true) {
    fake.script("GET", at("/shops"),
                ok({{"targets", std::move(targets)}, {"withinAccountQuota", quota}, {"expiresAt", t0 + 10'000'000}}));
  }
  // Scripts two claim replies in a row, the task and then nothing, so a second claim in the same
  // test is not handed the same task again.
  void claim_reply(Ordered task) { fake.script("POST", at("/tasks/claim"), {ok(std::move(task)), ok(nullptr)}); }

  // Runs one pass on the worker state kept in the fixture, so what one pass remembers reaches the
  // next, as it does in a running worker. A test that wants a forgetful pass assigns a fresh state
  // first.
  zarn::cloud::Result<void> pass() { return zarn::dispatch::run_dispatch_pass(*cloud, store, state); }

  // Reads the whole journal, including what was sent before clear_journal, so after a clear a
  // caller has to take the last entry or use sent_to instead. Parsing into the ordered type keeps
  // the keys as sent, which makes comparisons of dumped text check key order too.
  std::vector<Ordered> bodies(std::string_view path) const {
    std::vector<Ordered> out;
    for (const auto& r : fake.requests_to(at(path))) out.push_back(Ordered::parse(r.body));
    return out;
  }
  // Reads the task table over a connection of its own, so it sees what the pass has committed. The
  // query has no ORDER BY; callers rely on there being at most one row, not on an order.
  std::vector<Row> rows() const {
    sqlite3* h = nullptr;
    sqlite3_open_v2(platform::path_to_utf8(store).c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    std::vector<Row> out;
    sqlite3_prepare_v2(h, "SELECT payload,cancelled,result FROM desktop_dispatch_task", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
      Row row{reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), sqlite3_column_int(s, 1) != 0, std::nullopt};
      // The type is checked first because SQLite returns a null pointer for NULL, and building a
      // std::string from that is undefined behaviour.
      if (sqlite3_column_type(s, 2) != SQLITE_NULL) row.result = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
      out.push_back(std::move(row));
    }
    // The statement goes before its connection: sqlite3_close refuses to close a handle that still
    // has an unfinalized statement, which would leave the file open.
    sqlite3_finalize(s);
    sqlite3_close(h);
    return out;
  }
  void sql(const char* statement) {
    sqlite3* h = nullptr;
    sqlite3_open(platform::path_to_utf8(store).c_str(), &h);
    EXPECT_EQ(sqlite3_exec(h, statement, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
  }
  // Plays the host storing an answer, but without its checks, so a case can store malformed text.
  // The update has no WHERE clause and touches every row, so exactly one task should be queued
  // when it is called.
  void set_result(std::string_view result) {
    sqlite3* h = nullptr;
    sqlite3_open(platform::path_to_utf8(store).c_str(), &h);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(h, "UPDATE desktop_dispatch_task SET delivered=1,result=?1", -1, &s, nullptr);
    // Binding with an explicit length keeps quotes and very long texts intact, and
    // SQLITE_TRANSIENT makes SQLite take its own copy.
    sqlite3_bind_text(s, 1, result.data(), static_cast<int>(result.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
    sqlite3_close(h);
  }
  // Queues a daily-sales task through a pass, then forgets the requests.
  void queue_daily_sales(Ordered scope = Ordered::object()) {
    // The port was registered at set-up on the real clock; a table of cases
    // outlasts its 15 s life on a slow machine. Its extension's polls keep a
    // live port fresh, so the test does the same before each pass.
    ASSERT_TRUE(desktop_core::register_plugin_port(store, std::string(connection), "p1"));
    // The scope given here ends up in the queued payload, and with it the metrics and the date
    // that a daily report is later built from.
    claim_reply(claimed("SYNC_DAILY_SALES", t0 + 600, std::move(scope)));
    ASSERT_TRUE(pass().has_value());
    // The helper needs an empty table at its start: a row left over from an earlier case of a loop
    // would make this two and stop the test here.
    ASSERT_EQ(rows().size(), 1u);
    fake.script("POST", at("/tasks/claim"), ok(nullptr));
    clear_journal();
  }
  void clear_journal() {
    // The scripts stay; only what was sent is forgotten.
    journal_mark = fake.journal().size();
    log.clear();
  }
  // Returns the requests made since the last clear_journal. The min keeps the start iterator
  // within the journal if the mark lies beyond its end.
  std::vector<fake_cloud::Request> sent() const {
    auto all = fake.journal();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(journal_mark, all.size())), all.end()};
  }
  // Takes the full path, unlike bodies, which puts the API prefix in front itself; this way it
  // also serves the plug-in endpoints that lie outside that prefix.
  std::vector<fake_cloud::Request> sent_to(std::string_view path) const {
    std::vector<fake_cloud::Request> out;
    for (auto& r : sent())
      if (r.path == path) out.push_back(r);
    return out;
  }
  // Answers the profile's pending GET_TEMU_SHOPS question as the host would store the extension's reply.
  void answer_shops(Ordered data) {
    // A pass must have asked the question first. The outer result tells whether the poll worked
    // and the inner optional whether a question was waiting; its request id is copied into the
    // reply so that the answer is matched to it.
    auto question = desktop_core::poll_plugin_port(store, std::string(connection));
    ASSERT_TRUE(question && *question);
    const Value reply{{"type", "query_result"}, {"requestId", (**question)["requestId"]}, {"ok", true}, {"data", Value(data)}};
    ASSERT_TRUE(desktop_core::store_plugin_query_result(store, std::string(connection), reply));
  }

  // Carries the shop-list questions and answers, and the routes last logged, from one pass to the
  // next.
  DispatchWorkerState state;
  // Index into the journal at which sent() begins; zero shows everything.
  std::size_t journal_mark = 0;
};

// The first pass has no shop list yet, so it reports the three daily-sales capabilities and puts
// the question to the extension. Once the answer names the same mall and subject as the bound
// target, the next pass adds the fourth. Comparing dumped text fixes the key order of the request
// as well.
TEST_F(PassTest, ReadinessCarriesTheRouteAndAddsComplianceOnceTheShopIsListed) {
  ASSERT_TRUE(pass().has_value());
  auto readiness = bodies("/tasks/readiness");
  ASSERT_EQ(readiness.size(), 1u);
  EXPECT_EQ(readiness[0].dump(),
            Ordered({{"targets",
                      {{{"profileId", "p1"}, {"platform", 1}, {"mallId", "M1"}, {"subjectId", "S1"},
                        {"connectionId", connection},
                        {"capabilities", {"SYNC_DAILY_SALES", "SYNC_DAILY_SALES_PERIODS", "SYNC_DAILY_SALES_AMOUNTS"}}}}}})
                .dump());
  EXPECT_EQ(fake.requests_to(at("/tasks/readiness"))[0].header("Authorization"), "Bearer " + std::string(device_token));
  EXPECT_EQ(bodies("/tasks/claim").size(), 1u);
  EXPECT_EQ(log.starting("event=readiness_routes_changed device=None route_count=1").size(), 1u);

  answer_shops({{"platform", 1}, {"mallList", {{{"mallId", "M1"}, {"subjectId", "S1"}}}}});
  ASSERT_TRUE(pass().has_value());
  readiness = bodies("/tasks/readiness");
  ASSERT_EQ(readiness.size(), 2u);
  EXPECT_EQ(readiness[1]["targets"][0]["capabilities"].back(), "UPLOAD_COMPLIANCE");
  EXPECT_EQ(log.starting("event=readiness_routes_changed").size(), 2u) << "the capabilities changed";

  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(log.starting("event=readiness_routes_changed").size(), 2u) << "unchanged lines are not logged again";
}

// Each answer has one flaw against the target M1/S1: another platform, no subject, or another
// subject. The shop is still reported, but with its three daily-sales capabilities alone.
TEST_F(PassTest, ShopListAnswersThatDoNotReadWithholdCompliance) {
  const Ordered answers[] = {
      {{"platform", 2}, {"mallList", {{{"mallId", "M1"}, {"subjectId", "S1"}}}}},
      {{"platform", 1}, {"mallList", {{{"mallId", "M1"}}}}},
      {{"platform", 1}, {"mallList", {{{"mallId", "M1"}, {"subjectId", "S2"}}}}},
  };
  for (const auto& answer : answers) {
    // Forgets the previous answer, so that this case's first pass asks a new question for
    // answer_shops to find.
    state = {};
    ASSERT_TRUE(pass().has_value());
    answer_shops(answer);
    ASSERT_TRUE(pass().has_value());
    EXPECT_EQ(bodies("/tasks/readiness").back()["targets"][0]["capabilities"].size(), 3u) << answer.dump();
  }
}

// The time is passed in, so nothing sleeps. Asked at 0 s, the question still waits at 29 s and is
// given up at 30 s, when its row is deleted. The pause then runs from the time-out, not from the
// asking: nothing at 39 s, a new question with a new id at 40 s.
TEST_F(PassTest, AnUnansweredShopListQuestionTimesOutAndIsAskedAgainTenSecondsLater) {
  using namespace std::chrono_literals;
  const auto profiles = zarn::app::browser_profiles_state(store.parent_path());
  const zarn::dispatch::RouteInputs inputs{store, "42", generation(), &profiles, *login_owner_key(*cloud)};
  const std::vector<Ordered> targets{target("p1", "S1", "M1")};
  const auto start = zarn::dispatch::Clock::now();
  auto questions = [&] { return row_count(store, "desktop_plugin_query"); };
  auto collect = [&](std::chrono::seconds at) {
    auto routes = zarn::dispatch::collect_plugin_routes(state.shops, inputs, targets, start + at);
    EXPECT_TRUE(routes.has_value());
    return routes ? routes->size() : 0u;
  };
  EXPECT_EQ(collect(0s), 1u);
  EXPECT_EQ(questions(), 1);
  const auto first = state.shops.entries.at("p1").pending_request_id;
  // The number of routes is ignored here; the call is made for what it does to the pending
  // question.
  collect(29s);
  EXPECT_EQ(state.shops.entries.at("p1").pending_request_id, first) << "still waiting";
  collect(30s);
  EXPECT_FALSE(state.shops.entries.at("p1").pending_request_id) << "timed out, not asked again at once";
  EXPECT_EQ(questions(), 0);
  collect(39s);
  EXPECT_EQ(questions(), 0);
  EXPECT_EQ(collect(40s), 1u) << "the route stays throughout";
  EXPECT_EQ(questions(), 1);
  EXPECT_NE(state.shops.entries.at("p1").pending_request_id, first);
}

// A conflict removes every target involved instead of picking a winner: one shop under two
// profiles, or one mall bound twice to a profile with different subjects, is reported for neither.
// Two different malls of one profile do not conflict. Of the quota values, the boolean false
// withholds the targets, while the text "no" does not.
TEST_F(PassTest, WhichBoundTargetsAreReported) {
  add_profile("p2");
  // The second profile gets a live port too, so when its shop is left out, the reason is the
  // conflict and not a missing connection.
  ASSERT_TRUE(desktop_core::register_plugin_port(store, "conn-2", "p2"));
  struct Case {
    const char* name;
    Ordered targets;
    Ordered quota;
    std::vector<std::string> reported;  // connection:mall
  };
  const Case cases[] = {
      {"platform 1.0", {target("p1", "S1", "M1", 1.0)}, true, {}},
      {"platform as text", {target("p1", "S1", "M1", "1")}, true, {}},
      {"over quota", {target("p1", "S1", "M1")}, false, {}},
      {"quota not a boolean", {target("p1", "S1", "M1")}, "no", {"conn-1:M1"}},
      {"two shops of one profile", {target("p1", "S1", "M1"), target("p1", "S1", "M2")}, true, {"conn-1:M1", "conn-1:M2"}},
      {"one shop under two profiles", {target("p1", "S1", "M1"), target("p2", "S1", "M1")}, true, {}},
      {"same shop twice for one profile", {target("p1", "S1", "M1"), target("p1", "S2", "M1")}, true, {}},
      {"profile of nobody", {target("p3", "S1", "M1")}, true, {}},
  };
  for (const auto& c : cases) {
    clear_journal();
    device_data(c.targets, c.quota);
    fake.script("POST", at("/tasks/readiness"), ok(nullptr));
    fake.script("POST", at("/tasks/claim"), ok(nullptr));
    ASSERT_TRUE(pass().has_value()) << c.name;
    std::vector<std::string> reported;
    // The journal is never emptied, so the last readiness request is the one of this case. A pass
    // with nothing to report still sends one with an empty list, as the first case shows: there is
    // no earlier request it could be reading.
    const auto last = bodies("/tasks/readiness").back();
    for (const auto& t : last["targets"])
      reported.push_back(t["connectionId"].get<std::string>() + ":" + t["mallId"].get<std::string>());
    EXPECT_EQ(reported, c.reported) << c.name;
    // Each reported shop gets its own claim, even when two of them share a connection: M1 and M2
    // on conn-1 make two claims, and an empty report makes none.
    EXPECT_EQ(sent_to(at("/tasks/claim")).size(), c.reported.size()) << c.name;
  }
}

// A failed readiness call fails the whole pass, because the cloud has not accepted the routes that
// a claim would be made for. Code 46106 ends the pass without a log line, an envelope without a
// code is logged as -1, and a reply that is no envelope is logged by its HTTP status.
TEST_F(PassTest, ReadinessFailuresEndThePassBeforeAnyClaim) {
  struct Case {
    const char* name;
    fake_cloud::Reply reply;
    std::string line;  // "" when none
  };
  const Case cases[] = {
      {"46106", fake_cloud::json({{"code", 46106}}), ""},
      {"refused", fake_cloud::json({{"code", 46103}}), "event=readiness_rejected code=46103 reason=shop_not_bound shops=1 profiles=1"},
      {"no code", fake_cloud::json({{"msg", "x"}}), "event=readiness_rejected code=-1 reason=unexpected_readiness_response"},
      {"not an envelope", fake_cloud::html(502), "event=readiness_response_failed http_status=502 profiles=1"},
  };
  for (const auto& c : cases) {
    clear_journal();
    fake.script("POST", at("/tasks/readiness"), c.reply);
    EXPECT_FALSE(pass().has_value()) << c.name;
    EXPECT_TRUE(sent_to(at("/tasks/claim")).empty()) << c.name;
    // The prefix matches both readiness_rejected and readiness_response_failed but not
    // readiness_routes_changed, so an ordinary route line does not disturb the count.
    EXPECT_EQ(log.starting("event=readiness_re").size(), c.line.empty() ? 0u : 1u) << c.name;
    if (!c.line.empty()) {
      EXPECT_EQ(log.starting(c.line).size(), 1u) << c.name;
    }
  }
  // Targets that are an object instead of an array stop the pass one step earlier, before
  // readiness is sent at all.
  device_data(Ordered::object());
  clear_journal();
  EXPECT_EQ(error_of(pass()), "服务端执行目标无效");
  EXPECT_TRUE(sent_to(at("/tasks/readiness")).empty());
}

// The cloud's action is translated into the one the extension knows, and the task id becomes the
// request id, by which the answer later finds its task. The scope stays in overviewContext, apart
// from the data meant for the extension.
TEST_F(PassTest, ADailySalesClaimIsQueuedAsAnOverviewQueryWithTheProtectedToken) {
  claim_reply(claimed("SYNC_DAILY_SALES", t0 + 600, {{"businessDate", "2024-05-01"}}));
  ASSERT_TRUE(pass().has_value());
  const auto queued = rows();
  ASSERT_EQ(queued.size(), 1u);
  const auto payload = Value::parse(queued[0].payload);
  EXPECT_EQ(payload["action"], "SYNC_OVERVIEW");
  EXPECT_EQ(payload["requestId"], task_id);
  EXPECT_EQ(payload["data"], (Value{{"mallId", "M1"}, {"subjectId", "S1"}}));
  EXPECT_EQ(payload["overviewContext"]["scope"]["businessDate"], "2024-05-01");
  // The token is stored encrypted: decrypting must give it back, and the plain text must not
  // appear anywhere in the row.
  EXPECT_EQ(desktop_core::decrypt_protected_token(payload["protectedToken"]).value_or(""), token);
  EXPECT_EQ(queued[0].payload.find(token), std::string::npos);
  EXPECT_EQ(log.starting(fmt::format("event=claimed task={} attempt=att-1 device=None rule_profile=p1 "
                                     "observed_profile=Some(\"p1\") connection=conn-1 subject=S1 shop=M1 "
                                     "action=SYNC_DAILY_SALES",
                                     task_id))
                .size(),
            1u);
  EXPECT_EQ(log.starting(fmt::format("event=dispatched stage=queued task={} attempt=att-1", task_id)).size(), 1u);
  // The heartbeat names the task and the attempt. It is sent in the same pass as the claim, before
  // the task is queued, and its answer can still stop the queueing.
  EXPECT_EQ(bodies("/tasks/heartbeat").at(0).dump(), Ordered({{"taskId", task_id}, {"attemptId", "att-1"}}).dump());
  EXPECT_TRUE(bodies("/tasks/complete").empty());
}

// A claim can fail in three ways. An invalid one is logged and dropped. One that cannot be
// prepared is completed as FAILED with a reason, without a heartbeat. One whose heartbeat answers
// true or is refused is dropped without a completion, since the cloud no longer wants this
// attempt.
TEST_F(PassTest, ClaimsThatAreNotQueued) {
  struct Case {
    const char* name;
    Ordered task;
    fake_cloud::Reply heartbeat;
    bool device_only;
    std::string failure;  // the completion's failureReason, "" for none
    std::string log_line;
  };
  const Case cases[] = {
      {"heartbeat true", claimed("SYNC_DAILY_SALES", t0 + 600), ok(true), false, "", "event=claimed"},
      {"heartbeat refused", claimed("SYNC_DAILY_SALES", t0 + 600), fake_cloud::json({{"code", 46105}}), false, "",
       "event=claimed"},
      {"lease ends now", claimed("SYNC_DAILY_SALES", t0), ok(false), false, "", "event=invalid_claim subject=S1 shop=M1"},
      {"device-only login", claimed("SYNC_DAILY_SALES", t0 + 600), ok(false), true, "工具箱登录已失效，请重新登录。",
       "event=prepare_failed"},
      {"action without a way to the extension", claimed("SYNC_DAILY_SALES_AMOUNTS", t0 + 600), ok(false), false,
       "桌面端暂不支持执行此类任务。", "event=prepare_failed"},
  };
  for (const auto& c : cases) {
    clear_journal();
    claim_reply(c.task);
    fake.script("POST", at("/tasks/heartbeat"), c.heartbeat);
    {
      // The guard lives in this block so that the login state is unlocked again before the pass
      // runs. The flag is written for every case, which also clears it after the device-only one.
      auto slot = cloud->login_state->lock();
      (**slot)->device_only = c.device_only;
    }
    (void)pass();
    EXPECT_TRUE(rows().empty()) << c.name;
    EXPECT_EQ(log.starting(c.log_line).size(), 1u) << c.name;
    const auto completions = sent_to(at("/tasks/complete"));
    if (c.failure.empty()) {
      EXPECT_TRUE(completions.empty()) << c.name;
    } else {
      ASSERT_EQ(completions.size(), 1u) << c.name;
      // The body is compared as text, so key order counts along with the values.
      EXPECT_EQ(completions[0].body, Ordered({{"taskId", task_id}, {"attemptId", "att-1"}, {"status", "FAILED"},
                                              {"failureReason", c.failure}})
                                         .dump())
          << c.name;
      EXPECT_TRUE(sent_to(at("/tasks/heartbeat")).empty()) << c.name;
    }
  }
}

// The claim's scope is JSON inside a text of the reply: nested past the
// readers' bound, it is refused on its own, and no payload is built of it.
TEST_F(PassTest, AClaimWhoseScopeNestsPastTheBoundIsNotQueued) {
  test_support::on_small_stack([&] {
    // Depth 129 is the first one refused, next to the 128 that are still accepted; 200,000 shows
    // that the bound is applied before a recursive reader could run out of stack.
    for (const std::size_t depth : {129uz, 200'000uz}) {
      SCOPED_TRACE(depth);
      clear_journal();
      auto task = claimed("SYNC_DAILY_SALES", t0 + 600);
      // Replaces the text of the scope alone. To the reader of the reply it is one long string, so
      // the outer JSON stays shallow and parses.
      task["scopeJson"] = test_support::nested(depth, test_support::Nesting::Arrays);
      claim_reply(std::move(task));
      (void)pass();
      EXPECT_TRUE(rows().empty());
      EXPECT_EQ(log.starting("event=invalid_claim subject=S1 shop=M1").size(), 1u);
      // The claim counts as invalid rather than failed, so nothing is reported back for it.
      EXPECT_TRUE(sent_to(at("/tasks/complete")).empty());
    }
  });
}

// A heartbeat answered false keeps the task, while code 46105 ends its lease. The task has no
// result to deliver, so its row goes in the same pass, and the following pass has nothing left to
// send a heartbeat for.
TEST_F(PassTest, HeartbeatsKeepQueuedTasksOrCancelThem) {
  queue_daily_sales();
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(sent_to(at("/tasks/heartbeat")).size(), 1u);
  EXPECT_FALSE(rows().at(0).cancelled);
  EXPECT_TRUE(log.starting("event=lease_ended").empty());

  fake.script("POST", at("/tasks/heartbeat"), fake_cloud::json({{"code", 46105}}));
  ASSERT_TRUE(pass().has_value());
  EXPECT_TRUE(rows().empty()) << "cancelled without a result, with its token, it left its connection";
  EXPECT_EQ(log.starting(fmt::format("event=lease_ended task={} attempt=att-1", task_id)).size(), 1u);
  clear_journal();
  ASSERT_TRUE(pass().has_value());
  EXPECT_TRUE(sent_to(at("/tasks/heartbeat")).empty());
}

// Heartbeats for queued tasks come before new claims, so a connection freed by a lost lease can
// take an offer within the same pass.
TEST_F(PassTest, ARouteWhoseTaskLostItsLeaseTakesTheNextOffer) {
  queue_daily_sales();
  // The first reply ends the lease of the queued attempt; the second is for the heartbeat that the
  // new claim needs before it is queued.
  fake.script("POST", at("/tasks/heartbeat"), {fake_cloud::json({{"code", 46105}}), ok(false)});
  auto again = claimed("SYNC_DAILY_SALES", t0 + 600);
  // The task id stays the same, so the new attempt must not be mistaken for the cancelled one;
  // only the attempt id tells them apart.
  again["attemptId"] = "att-2";
  claim_reply(again);
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(log.starting(fmt::format("event=lease_ended task={} attempt=att-1", task_id)).size(), 1u);
  EXPECT_EQ(sent_to(at("/tasks/claim")).size(), 1u) << "the connection is free at once";
  EXPECT_EQ(log.starting(fmt::format("event=dispatched stage=queued task={} attempt=att-2", task_id)).size(), 1u);
  const auto queued = rows();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_FALSE(queued[0].cancelled);
}

// A stored result is sent on every pass until the cloud acknowledges it, and its row is deleted
// only then. If it were deleted on sending, the first reply here, code 1, would lose the result.
TEST_F(PassTest, StoredResultsAreCompletedAndDeletedOnAcknowledgement) {
  queue_daily_sales();
  set_result(fmt::format(R"({{"attemptId":"att-1","pageChecks":["TEMU_NOT_LOGGED_IN","OTHER"],"status":"SUCCEEDED","taskId":"{}"}})",
                         task_id));
  fake.script("POST", at("/tasks/complete"), {fake_cloud::json({{"code", 1}}), ok(nullptr)});
  ASSERT_TRUE(pass().has_value());
  ASSERT_EQ(rows().size(), 1u) << "not acknowledged: kept";
  EXPECT_EQ(log.starting("event=task_result_forwarded").at(0).message.ends_with("acknowledged=false"), true);

  ASSERT_TRUE(pass().has_value());
  EXPECT_TRUE(rows().empty());
  const auto completions = sent_to(at("/tasks/complete"));
  ASSERT_EQ(completions.size(), 2u);
  // The page checks are taken out of the body and go to the log instead, where the unknown name
  // OTHER is dropped.
  const auto expected = fmt::format(R"({{"attemptId":"att-1","status":"SUCCEEDED","taskId":"{}"}})", task_id);
  EXPECT_EQ(completions[0].body, expected);
  EXPECT_EQ(completions[1].body, expected);
  // Each attempt to deliver has its own request id, though the body is identical; the log line
  // carries the same id as the header, so the two can be matched.
  EXPECT_NE(completions[0].header("X-Request-Id"), completions[1].header("X-Request-Id"));
  EXPECT_EQ(log.starting(fmt::format("event=plugin_result task={} attempt=att-1 status=SUCCEEDED "
                                     "page_checks=Some([\"TEMU_NOT_LOGGED_IN\"])",
                                     task_id))
                .size(),
            2u);
  EXPECT_EQ(log.starting(fmt::format("event=task_result_forwarded request_id={} task={}",
                                     completions[1].header("X-Request-Id"), task_id))
                .at(0)
                .message.ends_with("task_status=SUCCEEDED acknowledged=true"),
            true);
}

// The body and the log line treat the status differently: "succeeded" is forwarded unchanged but
// logged as FAILED, since it is not one of the known spellings. Valid JSON that is not an object
// is forwarded too. Text that does not parse is replaced by a FAILED completion built from the ids
// of the queued task, so the cloud still learns which task ended.
TEST_F(PassTest, ResultShapesAreForwardedAsStored) {
  struct Case {
    const char* name;
    std::string result;
    std::string body;
    std::string line_tail;
  };
  const Case cases[] = {
      {"lower-case status", R"({"status":"succeeded"})", R"({"status":"succeeded"})", "status=FAILED page_checks=None"},
      {"page checks not an array", R"({"pageChecks":"x","status":"UNCERTAIN"})", R"({"status":"UNCERTAIN"})",
       "status=UNCERTAIN page_checks=None"},
      {"empty page checks", R"({"pageChecks":[],"status":"FAILED"})", R"({"status":"FAILED"})",
       "status=FAILED page_checks=Some([])"},
      {"a JSON string", R"("done")", R"("done")", "status=FAILED page_checks=None"},
      {"not JSON", "{", fmt::format(R"({{"taskId":"{}","attemptId":"att-1","status":"FAILED","failureReason":"本机任务回报无效"}})", task_id),
       "status=FAILED page_checks=None"},
  };
  for (const auto& c : cases) {
    queue_daily_sales();
    set_result(c.result);
    ASSERT_TRUE(pass().has_value()) << c.name;
    const auto completions = sent_to(at("/tasks/complete"));
    ASSERT_EQ(completions.size(), 1u) << c.name;
    EXPECT_EQ(completions[0].body, c.body) << c.name;
    ASSERT_EQ(log.starting("event=plugin_result").size(), 1u) << c.name;
    EXPECT_TRUE(log.starting("event=plugin_result")[0].message.ends_with(c.line_tail)) << c.name;
    // Besides checking the deletion, this leaves the table empty, which the next case's
    // queue_daily_sales depends on.
    EXPECT_TRUE(rows().empty()) << c.name;
  }
}

// A stored result nested past the readers' bound fails its task like one
// that is no JSON; one 128 deep is forwarded as stored.
TEST_F(PassTest, ResultsNestedPastTheBoundFailTheirTask) {
  using test_support::Nesting;
  using test_support::nested;
  // The enclosing object is itself one level, so the inner value gets one less: for 128, an object
  // around 127 nested levels.
  const auto result = [](std::size_t depth, Nesting kind) {
    return R"({"status":"SUCCEEDED","units":)" + nested(depth - 1, kind) + "}";
  };
  // The replacement names the task and attempt from the row, because nothing can be read from the
  // result itself.
  const auto failed =
      fmt::format(R"({{"taskId":"{}","attemptId":"att-1","status":"FAILED","failureReason":"本机任务回报无效"}})", task_id);
  struct Case {
    std::string name;
    std::string result;
    std::string body;
  };
  const Case cases[] = {
      {"128 deep", result(128, Nesting::Objects), result(128, Nesting::Objects)},
      {"129 deep", result(129, Nesting::Arrays), failed},
      {"200,000 deep", result(200'000, Nesting::Objects), failed},
  };
  test_support::on_small_stack([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      queue_daily_sales();
      set_result(c.result);
      ASSERT_TRUE(pass().has_value());
      const auto completions = sent_to(at("/tasks/complete"));
      ASSERT_EQ(completions.size(), 1u);
      EXPECT_EQ(completions[0].body, c.body);
      EXPECT_TRUE(rows().empty());
    }
  });
}

TEST_F(PassTest, ADeliveredTaskWithoutAResultIsNeverCompleted) {
  queue_daily_sales();
  // Takes the task as the host does when it hands it to the extension, which marks it delivered
  // while its result is still NULL.
  ASSERT_TRUE(desktop_core::next_dispatch_delivery(store, std::string(connection)).has_value());
  // The extension went away after the host marked the task delivered.
  sql(R"(UPDATE desktop_plugin_query_port SET last_seen=last_seen-100)");
  // Moving last_seen back makes the port stale, so the profile has no live connection. How the
  // task ended is unknown, and the pass must not make up a completion for it.
  ASSERT_TRUE(pass().has_value());
  EXPECT_TRUE(sent_to(at("/tasks/complete")).empty());
}

// Daily reports take two sources: the extension's answer says which modules were collected, and
// the pass then fetches the figures from the cloud itself. These tests store a successful answer
// and vary the figures or the metrics asked for.
class DailyReport : public PassTest {
 protected:
  static constexpr std::string_view overview_path = "/api/plugin/overview/getPage";
  // The quantity comes as signed text and has to become the number 15, while the amount stays
  // text, so that "12.50" keeps its final zero.
  Ordered overview(std::string date) {
    return {{"businessDate", date},
            {"page",
             {{"list",
               {{{"mallId", "M1"},
                 {"metrics", {{"sales", {{"today", {{"quantity", "+15"}, {"salesAmount", "12.50"}}}}}}}}}}}}};
  }
  // A delivered overview task whose extension reply the host stored.
  void overview_result(Ordered metrics) {
    // The metrics travel in the claim's scope, so the pass finds them in the queued payload when
    // it builds the report.
    queue_daily_sales({{"businessDate", "2024-05-01"}, {"metrics", std::move(metrics)}});
    auto delivered = desktop_core::next_dispatch_delivery(store, std::string(connection));
    ASSERT_TRUE(delivered && *delivered);
    const Value done{{"status", "SUCCESS"}};
    // All four modules report success, so whatever fails in these tests comes from the figures and
    // not from the extension.
    const Value modules{{"SALE_BASE", done}, {"SALES_TREND", done}, {"ACTIVITY", done}, {"ADS", done}};
    const Value reply{{"type", "query_result"}, {"requestId", task_id}, {"ok", true}, {"data", {{"modules", modules}}}};
    auto stored = desktop_core::store_dispatch_result(store, std::string(connection), reply);
    ASSERT_TRUE(stored && *stored) << (stored ? "no task" : "error");
  }
};

// The first completion is refused so that the row survives and can be read. It then holds the
// finished report, and the second pass sends that without asking for the overview again; a retry
// therefore cannot deliver figures different from the first attempt.
TEST_F(DailyReport, TheReportIsStoredBeforeItIsSentAndBuiltOnce) {
  overview_result({"todaySales", "todayRevenue"});
  fake.script("POST", std::string(overview_path), ok(overview("2024-05-01")));
  fake.script("POST", at("/tasks/complete"), fake_cloud::json({{"code", 1}}));
  ASSERT_TRUE(pass().has_value());
  const auto requests = sent_to(overview_path);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"mallIds":["M1"],"pageNo":1,"pageSize":10})");
  EXPECT_EQ(requests[0].header("token"), token);
  const auto stored = Value::parse(rows().at(0).result.value());
  // The context was needed for building the report and belongs neither in the stored result nor in
  // the completion.
  EXPECT_FALSE(stored.contains("overviewContext"));
  // Counts stand directly in the report as numbers; amounts are grouped under "amounts" as text.
  EXPECT_EQ(stored["reportData"],
            (Value{{"businessDate", "2024-05-01"}, {"todaySales", 15}, {"amounts", {{"todayRevenue", "12.50"}}}}));
  EXPECT_EQ(Value::parse(sent_to(at("/tasks/complete")).at(0).body), stored);

  fake.script("POST", at("/tasks/complete"), ok(nullptr));
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(sent_to(overview_path).size(), 1u) << "not built again";
  EXPECT_TRUE(rows().empty());
}

// The page is for 30 April but the task asks for 1 May. Figures of another day must not pass for
// today's, so the task fails with a reason, while the pass itself succeeds.
TEST_F(DailyReport, AReportThatCannotBeBuiltFailsTheTask) {
  overview_result({"todaySales"});
  fake.script("POST", std::string(overview_path), ok(overview("2024-04-30")));
  ASSERT_TRUE(pass().has_value());
  const auto body = Value::parse(sent_to(at("/tasks/complete")).at(0).body);
  EXPECT_EQ(body["status"], "FAILED");
  EXPECT_EQ(body["failureReason"], "暂无今日销量数据，请在 Temu 销售管理中核对今日销量。");
  EXPECT_FALSE(body.contains("overviewContext"));
}

// Each metric decides which page is fetched: yesterday's sales, yesterday's amounts and the
// overview have separate endpoints, and a page that no metric needs is not requested. An empty
// list of metrics makes no request and still succeeds.
TEST_F(DailyReport, MetricsChooseTheSourcesAndTheirRules) {
  const std::string sales_path = "/api/plugin/profit/multi/getPage";
  const std::string date_path = "/api/plugin/profit/multi/getDatePage";
  // One node serves both today and the last seven days. It does hold an advertising cost, but the
  // PENDING status makes that figure count as missing.
  Ordered node{{"quantity", 3},
               {"salesAmount", "7"},
               {"adsCost", "1.00"},
               {"adsStatus", "PENDING"},
               {"lastSuccessTime", "2024-05-01 23:10:00"}};
  Ordered rich{{"businessDate", "2024-05-01"},
               {"page", {{"list", {{{"mallId", "M1"}, {"metrics", {{"sales", {{"today", node}, {"last7Days", node}}}}}}}}}}};
  fake.script("POST", std::string(overview_path), ok(rich));
  fake.script("POST", sales_path,
              ok({{"page", {{"list", {{{"mallId", "M1"}, {"coverageStatus", "COMPLETE"}, {"metrics", {{"saleNum", "+4"}}}}}}}}}));
  // Both are figures of the day before. The negative amount with two decimals is accepted;
  // "12.345" has three and is treated as missing.
  fake.script("POST", date_path,
              ok({{"page", {{"list", {{{"date", "2024-04-30"}, {"metrics", {{"revenueAmount", "-3.20"}, {"profit", "12.345"}}}}}}}}}));
  struct Case {
    const char* name;
    Ordered metrics;
    std::vector<std::string> paths;
    std::string failure;  // "" for a report
  };
  // The second case names yesterday's metric first, yet the overview is fetched first: the order
  // of requests does not follow the metrics. The two unknown names still cost an overview request
  // before their tasks fail, each with its own message.
  const Case cases[] = {
      {"yesterday sales only", {"yesterdaySales"}, {sales_path}, ""},
      {"today and yesterday amounts", {"yesterdayRevenue", "todayRevenue"}, {std::string(overview_path), date_path}, ""},
      {"dated node", {"last7DaysSales"}, {std::string(overview_path)}, ""},
      {"ads not available", {"todayAdsCost"}, {std::string(overview_path)}, "日报所选指标缺少数据：今日推广费"},
      {"three decimals", {"yesterdayProfit"}, {date_path}, "日报所选指标缺少数据：昨日预估利润"},
      {"unknown count", {"weeklySales"}, {std::string(overview_path)}, "暂无昨日销量数据，请在 Temu 销售管理中核对销量趋势。"},
      {"unknown figure", {"todayMargin"}, {std::string(overview_path)}, "日报指标无效"},
      {"no metrics", Ordered::array(), {}, ""},
  };
  for (const auto& c : cases) {
    // Every case reuses the same task id. That works because the default completion reply
    // acknowledges the result and the pass then deletes the row.
    overview_result(c.metrics);
    ASSERT_TRUE(pass().has_value()) << c.name;
    std::vector<std::string> paths;
    for (const auto& r : sent())
      if (r.path.starts_with("/api/plugin/")) paths.push_back(r.path);
    EXPECT_EQ(paths, c.paths) << c.name;
    const auto body = Value::parse(sent_to(at("/tasks/complete")).at(0).body);
    // A report without a failure has no failureReason key, which the default turns into the empty
    // text of the table.
    EXPECT_EQ(body.value("failureReason", ""), c.failure) << c.name;
    EXPECT_EQ(body["status"], c.failure.empty() ? "SUCCEEDED" : "FAILED") << c.name;
  }
}

// The turn has to give up at once when the lock is taken. Waiting would hang here, since the lock
// is released only at the end of the block; the turn after it runs a full pass.
TEST_F(PassTest, NoPassWhileTheDispatchLockIsHeldElsewhere) {
  {
    std::lock_guard held(*cloud->dispatch_lock);
    zarn::dispatch::dispatch_worker_turn(*cloud, store, state);
    EXPECT_TRUE(sent_to(at("/tasks/readiness")).empty());
  }
  zarn::dispatch::dispatch_worker_turn(*cloud, store, state);
  EXPECT_EQ(sent_to(at("/tasks/readiness")).size(), 1u);
}

// A restart cancels tasks without losing finished work: the unacknowledged result is still sent,
// and once it is acknowledged the next pass does not send it again.
TEST_F(PassTest, AfterARestartAStoredResultIsCompletedOnceAndAnOpenTaskIsNotResumed) {
  queue_daily_sales();
  set_result(R"({"status":"SUCCEEDED"})");
  fake.script("POST", at("/tasks/complete"), fake_cloud::json({{"code", 1}}));
  ASSERT_TRUE(pass().has_value());  // the acknowledgement never came
  claim_reply(claimed("SYNC_DAILY_SALES", t0 + 600));
  fake.script("POST", at("/tasks/complete"), ok(nullptr));

  // A new process: fresh cloud state and worker state over the same data.
  ASSERT_TRUE(desktop_core::cancel_dispatch_tasks_at_start(desktop_core::StateStore{store}).has_value());
  // Drops what the old worker remembered, so the passes below can rely only on the database and
  // the cloud.
  state = {};
  clear_journal();
  ASSERT_TRUE(pass().has_value());
  // The first pass delivers the old result; by the end of the second, the new claim must be
  // queued. Two passes also show that the completion is not repeated.
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(sent_to(at("/tasks/complete")).size(), 1u);
  EXPECT_EQ(rows().size(), 1u) << "the new claim";

  // This time the queued task has no result. Cancelling leaves it with nothing to report and no
  // lease to keep up.
  ASSERT_TRUE(desktop_core::cancel_dispatch_tasks_at_start(desktop_core::StateStore{store}).has_value());
  clear_journal();
  ASSERT_TRUE(pass().has_value());
  EXPECT_TRUE(sent_to(at("/tasks/heartbeat")).empty()) << "a cancelled task gets no heartbeat";
  EXPECT_TRUE(sent_to(at("/tasks/complete")).empty());
}

// Being signed out is an ordinary state for the worker, so the pass returns success before its
// first request instead of an error.
TEST_F(PassTest, NotPairedForThisAccountOrNotSignedInPassesQuietly) {
  ASSERT_TRUE(end_desktop_session(*cloud, std::nullopt, std::nullopt, SavedLoginHandling::Keep).has_value());
  clear_journal();
  EXPECT_TRUE(pass().has_value());
  EXPECT_TRUE(sent().empty());
}

// Prepares a shop that may take compliance uploads. That capability needs an answered shop list,
// so the set-up runs one pass to have the question asked and then answers it.
class Compliance : public PassTest {
 protected:
  static constexpr std::string_view sign_page = "/api/plugin/sign/getPage";
  void SetUp() override {
    PassTest::SetUp();
    device_data({target("p1", "S1", "123")});
    // Replaces the lookup of the account's shops with a fixed list. One mall id is text and the
    // other a number, since both forms must be recognised.
    state.account_shops = [](const Cloud&) -> zarn::cloud::Result<std::vector<Value>> {
      return std::vector<Value>{{{"platform", 1}, {"mallId", "123"}}, {{"platform", 1}, {"mallId", 456}}};
    };
    ASSERT_TRUE(pass().has_value());
    answer_shops({{"platform", 1}, {"mallList", {{{"mallId", "123"}, {"subjectId", "S1"}}}}});
    // The template belongs to shop 456, not to the target shop 123, and holds two task types, of
    // which the upload query keeps one.
    fake.script("POST", std::string(sign_page),
                ok({{"list", {{{"templateId", "tpl-1"}, {"mallId", 456}, {"platform", 1},
                               {"data", {{{"task_type", 25}}, {{"task_type", 7}}}}}}},
                    {"total", 1}}));
    clear_journal();
  }
  // Builds a claim that uploads to shop 123 with a template taken from shop 456, so the two ids
  // cannot be swapped without a test failing.
  Ordered task(Ordered filter) {
    auto t = claimed("UPLOAD_COMPLIANCE", t0 + 600,
                     {{"filters", {{"mode", "shared"}, {"shared", std::move(filter)}}},
                      {"complianceTemplates", {{"mode", "shared"}, {"sourceMallId", "456"}, {"reference", "tpl-1"}}}});
    t["mallId"] = "123";
    return t;
  }
};

// A filter that names the kind of id but gives no ids sets no condition. The query then has empty
// conditions and must say so openly through allowUnfiltered.
TEST_F(Compliance, ASharedFilterAndTemplateBecomeTheUploadQuery) {
  claim_reply(task({{"idKind", "SPU"}}));
  ASSERT_TRUE(pass().has_value());
  ASSERT_EQ(rows().size(), 1u) << testing::PrintToString(log.starting("event="));
  const auto payload = Value::parse(rows()[0].payload);
  EXPECT_EQ(payload["action"], "UPLOAD_COMPLIANCE");
  const auto& data = payload["data"];
  // Of the template's entries 25 and 7, only 7 reaches the query.
  EXPECT_EQ(data["complianceTemplate"], Value::parse(R"([{"task_type":7}])"));
  EXPECT_EQ(data["conditions"], Value::object());
  EXPECT_EQ(data["allowUnfiltered"], true);
  // The snapshot is text inside the payload and is compared exactly, so the unset fields have to
  // be present as null or empty lists, in this order.
  EXPECT_EQ(data["conditionSnapshot"],
            R"({"displayItems":[],"values":{"categoryPaths":[],"goodsStatusList":[],"isBestSelling":null,)"
            R"("spuIdList":[],"taskStatusList":[],"taskTypeList":[]}})");
  EXPECT_EQ(desktop_core::decrypt_protected_token(payload["protectedToken"]).value_or(""), token);
  const auto page = sent_to(sign_page).at(0);
  // The template is looked up under its source shop, sent as the number 456 although the claim
  // gives it as text.
  EXPECT_EQ(page.body, R"({"condition":456,"page":1,"pageSize":50})");
  EXPECT_EQ(page.header("token"), token);
}

// An id with a leading zero is refused. The task has to fail here: ignoring the bad id would leave
// no condition and turn a narrow upload into one for the whole shop.
TEST_F(Compliance, ABadFilterFailsTheTask) {
  claim_reply(task({{"idKind", "SPU"}, {"ids", "012"}}));
  ASSERT_TRUE(pass().has_value());
  EXPECT_TRUE(rows().empty());
  const auto body = Value::parse(sent_to(at("/tasks/complete")).at(0).body);
  EXPECT_EQ(body["status"], "FAILED");
  EXPECT_EQ(body["failureReason"], "请填写 1～50 个有效的商品 SPU。");
}

// The token route answers with code 20004, after which the listing goes on with the device token.
// With a total of 120, given once as text and once as a number, three pages are read, which fits
// 50 to a page; the fourth scripted page is never fetched.
TEST_F(Compliance, TemplateListingWalksThePagesAndSwitchesToTheDeviceRoute) {
  const std::string device_templates = at("/compliance/templates");
  auto item = [](std::string id, Ordered mall) {
    return Ordered{{"templateId", id}, {"templateName", "T" + id}, {"mallId", mall}, {"platform", 1},
                   {"data", {{{"task_type", 1}}}}};
  };
  auto unnamed = item("u", "123");
  unnamed.erase("templateName");
  fake.script("POST", std::string(sign_page), fake_cloud::json({{"code", 20004}}));
  // Page two holds a template of shop 999, which is left out of the list. The "+123" on page three
  // is read as 123 and kept, and the entry without a name gets a default one.
  fake.script("GET", device_templates,
              {ok({{"list", {item("a", 123), unnamed}}, {"total", "120"}}),
               ok({{"list", {item("b", 999)}}, {"total", 120}}), ok({{"list", {item("c", "+123")}}, {"total", 120}}),
               ok({{"list", {item("d", 123)}}, {"total", 120}})});
  auto listed = zarn::dispatch::list_compliance_templates(*cloud, "42", "+123", state.account_shops);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(zarn::dispatch::to_json(*listed).dump(),
            Ordered::parse(R"([{"templateId":"a","name":"Ta","remark":""},{"templateId":"u","name":"未命名模板","remark":""},)"
                           R"({"templateId":"c","name":"Tc","remark":""}])")
                .dump());
  EXPECT_EQ(sent_to(sign_page).size(), 1u) << "one token request, then the device route";
  const auto pages = sent_to(device_templates);
  ASSERT_EQ(pages.size(), 3u);
  // The shop was passed as "+123" and is sent in its plain form.
  EXPECT_EQ(pages[0].query, "mallId=123&page=1");
  EXPECT_EQ(pages[2].query, "mallId=123&page=3");
  EXPECT_EQ(pages[0].header("Authorization"), "Bearer " + std::string(device_token));

  struct Case {
    const char* account;
    const char* shop;
    std::string error;
  };
  // The first case is another account than the signed-in one. Zero, a negative number and a
  // leading space are no valid shop ids; 789 is valid but not among the shops of the account.
  const Case refused[] = {{"43", "123", "设备授权或账号已变更，请刷新确认操作结果。"},
                          {"42", "0", "店铺编号无效。"},
                          {"42", "-5", "店铺编号无效。"},
                          {"42", " 12", "店铺编号无效。"},
                          {"42", "789", "当前工具箱账号未授权该全托店铺。"}};
  for (const auto& c : refused)
    EXPECT_EQ(error_of(zarn::dispatch::list_compliance_templates(*cloud, c.account, c.shop, state.account_shops)), c.error)
        << c.shop;
}

#ifdef _WIN32
// The pass against the real Windows host: the host, started by a stand-in
// for the browser on the managed profile's folder, opens its port in the
// shared state database, hands the queued task to the extension with the
// token the desktop protected, and stores the extension's answer, which the
// next pass completes with the cloud.
class HostPass : public PassTest {
 protected:
  // The variable has to be set before the path is worked out, because the path depends on it.
  // Holding it in a member keeps it in force for the whole test, including the host started later.
  std::filesystem::path state_path_in(const std::filesystem::path& scratch) override {
    // The host finds the data folder under Local AppData (scripts/wine-run.sh).
    local_app_data.emplace(test_support::local_app_data_variable, scratch.string());
    return desktop_core::state_database_path().value();
  }
  void SetUp() override {
    PassTest::SetUp();
    // Only the host's port serves the profile.
    sql("DELETE FROM desktop_plugin_query_port");
    std::filesystem::create_directories(desktop_core::profile_folder(desktop_core::profile_root_path(store), 1, 1));
    auto lock = desktop_core::acquire_desktop_lock(store);
    ASSERT_TRUE(lock) << lock.error().debug();
    // Moved into the member so that the lock is held until TearDown instead of ending with this
    // function.
    desktop.emplace(std::move(*lock));
  }
  void TearDown() override {
    // Windows removes no open file: the lock goes before the folder.
    desktop.reset();
    PassTest::TearDown();
  }

  // The host beside its registration file, started by the stand-in.
  platform_test::Peer start_host() {
    // The host runs from a copy in the test's own folder, so the registration file can be written
    // beside it without touching the built program.
    const std::filesystem::path copy = folder / "host" / "zarn-temu-native-host.exe";
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(std::filesystem::path(SHOPDESK_HOST_PROGRAM).make_preferred(), copy);
    // The same origin goes into the registration's allowed list and onto the host's command line,
    // so the two have to agree.
    const std::string origin = "chrome-extension://" + std::string(shopdesk::build::official_extension_id) + "/";
    const Value registration{{"name", "com.zarn.shopdesk"}, {"path", copy.filename().string()}, {"type", "stdio"},
                             {"allowed_origins", {origin}}};
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // on disk before the host starts.
    std::ofstream(copy.parent_path() / "official-native-host.json", std::ios::binary) << registration.dump();
    const auto profile = desktop_core::profile_folder(desktop_core::profile_root_path(store), 1, 1);
    return platform_test::Peer(std::filesystem::path(SHOPDESK_BROWSER_STAND_IN).make_preferred(),
                               L"browser \"--user-data-dir=" + profile.wstring() + L"\" -- \"" + copy.wstring() +
                                   L"\" " + std::wstring(origin.begin(), origin.end()));
  }
  // Waits for a state of the shared database; the deadline is for a hung host.
  static void wait_for(const char* what, const std::function<bool()>& reached) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!reached()) {
      // A failed assertion leaves only this function, not the test that called it; the checks
      // after the call then fail on the state that was never reached.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no " << what;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The host's frames up to the one for the claimed task (the pass may have
  // asked the profile's shop list first).
  Value task_frame(platform_test::Peer& host) {
    for (;;) {
      const auto body = platform_test::next_frame_body(host);
      if (!body) return Value();
      auto frame = Value::parse(*body);
      if (frame.value("requestId", "") == task_id) return frame;
    }
  }

  std::optional<test_support::ScopedEnv> local_app_data;
  std::optional<desktop_core::DesktopLock> desktop;
};

TEST_F(HostPass, ADailyReportGoesThroughTheHostAndTheExtensionsAnswerIsCompleted) {
  auto host = start_host();
  // The port must exist before the pass runs: without a live connection there is no route, and the
  // task would not be claimed.
  wait_for("port of the host", [&] { return row_count(store, "desktop_plugin_query_port") == 1; });

  claim_reply(claimed("SYNC_DAILY_SALES", t0 + 600, {{"businessDate", "2024-05-01"}, {"metrics", {"todaySales"}}}));
  ASSERT_TRUE(pass().has_value());
  ASSERT_EQ(rows().size(), 1u);
  // The frame carries the token in plain form inside data, decrypted on the host's side, and
  // leaves out overviewContext, which the extension has no use for.
  const Value frame = task_frame(host);
  EXPECT_EQ(frame, (Value{{"type", "query_request"},
                          {"requestId", task_id},
                          {"action", "SYNC_OVERVIEW"},
                          {"data", {{"mallId", "M1"}, {"subjectId", "S1"}, {"token", token}}}}));

  const Value done{{"status", "SUCCESS"}};
  const Value answer{{"type", "query_result"},
                     {"requestId", task_id},
                     {"ok", true},
                     {"data", {{"modules", {{"SALE_BASE", done}, {"SALES_TREND", done}, {"ACTIVITY", done}, {"ADS", done}}}}}};
  host.write(platform_test::native_frame(answer.dump()));
  // The host stores the answer in its own process, so the test watches the shared table until the
  // result appears; a pass before that would find nothing to complete.
  wait_for("stored answer", [&] {
    const auto queued = rows();
    return queued.size() == 1 && queued[0].result.has_value();
  });

  fake.script("POST", "/api/plugin/overview/getPage",
              ok({{"businessDate", "2024-05-01"},
                  {"page", {{"list", {{{"mallId", "M1"}, {"metrics", {{"sales", {{"today", {{"quantity", "+15"}}}}}}}}}}}}}));
  clear_journal();
  ASSERT_TRUE(pass().has_value());
  const auto completions = sent_to(at("/tasks/complete"));
  ASSERT_EQ(completions.size(), 1u);
  const auto completed = Value::parse(completions[0].body);
  EXPECT_EQ(completed["status"], "SUCCEEDED") << completed;
  // No amount was asked for, so the report has no "amounts" key at all, not an empty one.
  EXPECT_EQ(completed["reportData"], (Value{{"businessDate", "2024-05-01"}, {"todaySales", 15}}));
  EXPECT_TRUE(rows().empty());

  // Closing its input tells the host that the browser has gone. It must end normally and take its
  // port out of the database, or a dead connection would go on looking usable.
  host.close_stdin();
  EXPECT_EQ(host.exit_code(), 0u);
  EXPECT_EQ(row_count(store, "desktop_plugin_query_port"), 0) << "the host removed its port";
}
#endif

// The frame limit is tested around 1,048,576 bytes. The blob takes all but 200 of them, so a
// one-letter token still fits and one of 200 letters does not, once the JSON around them is added.
// The context is as large as the blob; counted in, it would push even the first case over, so it
// must be left out of the size.
TEST(ExtensionFrame, APayloadIsBoundedWithItsToken) {
  const std::string big(1'048'576 - 200, 'x');
  const Ordered payload{{"type", "query_request"}, {"data", {{"mallId", "M1"}, {"blob", big}}},
                        {"overviewContext", {{"scope", big}}}};
  EXPECT_TRUE(zarn::dispatch::fits_extension_frame(payload, "t"));
  EXPECT_FALSE(zarn::dispatch::fits_extension_frame(payload, std::string(200, 't')));
}

}  // namespace
