// The registered route's failure events, end to end: the real host under the
// fake browser, with faults put in from outside through the state database
// (a trigger that refuses a statement, a row no host would write) or the
// profile store.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "official_fixture.hpp"

namespace blackbox {
namespace {

using namespace std::chrono_literals;

const std::string stale_reply_rejected = "event=native_reply_rejected request_id=- reason=stale_or_mismatched_message";

// Until `done` holds; the deadline is only for a hung host.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 25s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class OfficialEventsTest : public ManagedProfileTest {
 protected:
  // The session under the fake browser (with `browser_options`), once its
  // port row is there.
  peers::FakeExtension open_session(const std::vector<std::string>& browser_options = {}) {
    std::vector<std::string> wrapper = {fake_browser_path.string(), "--user-data-dir=" + profile_folder().string()};
    wrapper.insert(wrapper.end(), browser_options.begin(), browser_options.end());
    wrapper.emplace_back("--");
    auto host = start(registered_copy(registration(host_name)), official_origin(), wrapper);
    std::vector<Row> ports;
    EXPECT_TRUE(eventually([&] {
      ports = query(user.state_path(), "SELECT connection FROM desktop_plugin_query_port");
      return !ports.empty();
    })) << "no port row";
    connection_ = ports.empty() ? "" : ports[0][0].value_or("");
    return host;
  }

  // The session's log line as written, after the process id.
  std::string line(std::string_view level, std::string_view event) const {
    return fmt::format("{} profile={} connection={} browser=chrome {}", level, profile, json(connection_).dump(), event);
  }

  // The first line at or after position `from` of the log that starts with
  // `prefix`, waited for.
  std::string wait_for_line(const std::string& prefix, std::size_t from = 0) const {
    std::string found;
    const bool seen = eventually([&] {
      const auto events = log_events();
      for (std::size_t i = from; i < events.size(); ++i) {
        if (events[i].starts_with(prefix)) {
          found = events[i];
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(seen) << "not logged: " << prefix;
    return found;
  }

  std::size_t log_mark() const { return log_events().size(); }

  // The lines from `from` on, up to the host's exit line.
  std::vector<std::string> lines_to_exit(std::size_t from) const {
    wait_for_line("INFO event=native_host_exited ", from);
    const auto events = log_events();
    return {events.begin() + static_cast<std::ptrdiff_t>(std::min(from, events.size())), events.end()};
  }

  std::string connection_sql() const { return "'" + connection_ + "'"; }

  void queue_question(const std::string& request_id, const std::string& payload_sql) const {
    execute(user.state_path(),
            fmt::format("INSERT INTO desktop_plugin_query(request_id,connection,expires_at,payload) "
                        "VALUES('{}',{},strftime('%s','now')+35,{})",
                        request_id, connection_sql(), payload_sql));
  }

  std::string connection_;
};

// The tail of a session that ended: the close line, the last look at the
// browser and the exit line.
struct SessionEnd {
  std::string closed;
  std::string observed;
  std::string exited;
};

SessionEnd session_end(const std::vector<std::string>& lines) {
  if (lines.size() < 3) return {};
  return {lines[lines.size() - 3], lines[lines.size() - 2], lines[lines.size() - 1]};
}

TEST_F(OfficialEventsTest, LastLookTellsWhetherTheBrowserOutlivedTheSession) {
  struct Case {
    std::string name;
    std::vector<std::string> browser_options;
    std::string observation;
  };
  // The browser that leaves first waits long enough for the host to find it.
  const std::vector<Case> cases = {{"browser still running", {}, "observed"},
                                   {"browser gone first", {"--exit-after-ms", "3000"}, "not_observed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = log_mark();
    auto host = open_session(c.browser_options);
    const int browser_pid = host.process().pid();
    // The fake browser is the child; once it has exited it is reaped here.
    const bool browser_leaves_first = !c.browser_options.empty();
    if (browser_leaves_first) {
      EXPECT_EQ(host.wait(), 0);
    }
    host.close_stdin();
    EXPECT_TRUE(host.output_ends());
    if (!browser_leaves_first) {
      EXPECT_EQ(host.wait(), 0);
    }

    const SessionEnd end = session_end(lines_to_exit(mark));
    EXPECT_EQ(end.closed, line("INFO", "event=native_port_closed ok=true"));
    EXPECT_EQ(end.observed, line("INFO", fmt::format("event=native_browser_observed_at_exit browser_pid={} "
                                                     "browser_process={}",
                                                     browser_pid, c.observation)));
    EXPECT_TRUE(end.exited.starts_with("INFO event=native_host_exited ok=true ")) << end.exited;
  }
}

TEST_F(OfficialEventsTest, PortThatCannotBeRemovedAtTheEndFailsTheSession) {
  auto host = open_session();
  execute(user.state_path(),
          "CREATE TRIGGER keep_port BEFORE DELETE ON desktop_plugin_query_port BEGIN SELECT RAISE(ABORT,'kept'); END");
  const std::size_t mark = log_mark();
  host.close_stdin();
  EXPECT_EQ(host.wait(), 1);
  EXPECT_EQ(host.stderr_text(), "Error: Database(SqliteFailure { code: 1811, message: \"kept\" })\n");

  const auto lines = lines_to_exit(mark);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[lines.size() - 5], line("INFO", "event=native_port_input_closed reason=stdio_eof"));
  EXPECT_EQ(lines[lines.size() - 4], line("WARN", "event=native_port_cleanup_failed reason=local_database_unavailable"));
  const SessionEnd end = session_end(lines);
  EXPECT_EQ(end.closed, line("INFO", "event=native_port_closed ok=false"));
  EXPECT_TRUE(end.observed.starts_with(line("INFO", "event=native_browser_observed_at_exit "))) << end.observed;
  EXPECT_TRUE(end.exited.starts_with("INFO event=native_host_exited ok=false ")) << end.exited;
  EXPECT_EQ(query(user.state_path(), "SELECT connection FROM desktop_plugin_query_port"),
            (std::vector<Row>{{connection_}}));
}

TEST_F(OfficialEventsTest, FailedHeartbeatEndsTheRequestLoopAndTheSessionWithItsError) {
  struct Case {
    std::string name;
    std::function<void()> fault;
    std::string reason;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"queued question that does not parse",
       [&] { queue_question("q-bad", "'{\"type\":'"); },
       "stale_or_mismatched_message", "Error: PluginQueryStale\n"},
      {"heartbeat refused by the database",
       [&] {
         execute(user.state_path(),
                 "CREATE TRIGGER no_heartbeat BEFORE UPDATE ON desktop_plugin_query_port "
                 "BEGIN SELECT RAISE(ABORT,'no heartbeat'); END");
       },
       "local_database_unavailable", "Error: Database(SqliteFailure { code: 1811, message: \"no heartbeat\" })\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = log_mark();
    auto host = open_session();
    c.fault();
    wait_for_line(line("WARN", "event=native_port_poll_failed reason=" + c.reason), mark);
    // The input thread reads on until the extension closes its side.
    host.close_stdin();
    EXPECT_TRUE(host.output_ends());
    EXPECT_EQ(host.wait(), 1);
    EXPECT_EQ(host.stderr_text(), c.error);
    const SessionEnd end = session_end(lines_to_exit(mark));
    EXPECT_EQ(end.closed, line("INFO", "event=native_port_closed ok=false"));
    EXPECT_TRUE(end.exited.starts_with("INFO event=native_host_exited ok=false ")) << end.exited;
    execute(user.state_path(), "DROP TRIGGER IF EXISTS no_heartbeat");
  }
}

TEST_F(OfficialEventsTest, QuestionTooLargeForTheBrowserIsLoggedAndThePortStaysOpen) {
  auto host = open_session();
  const std::string big = "0b6e4a0c-2f7d-4d5e-9a1b-3c4d5e6f7a8b";
  queue_question(big, fmt::format("json_object('type','query_request','requestId','{}','action',"
                                  "'GET_COMPLIANCE_CATEGORIES','data',json_object('parentCatId',"
                                  "hex(zeroblob(600000))))",
                                  big));
  wait_for_line(line("WARN", "event=native_query_send_failed request_id=" + big +
                                 " action=GET_COMPLIANCE_CATEGORIES io_kind=InvalidData"));
  EXPECT_EQ(query(user.state_path(), "SELECT sent, result FROM desktop_plugin_query"),
            (std::vector<Row>{{"1", std::nullopt}}));

  // Nothing of it reached the extension; the next question does.
  ASSERT_EQ(driver({"create-query", profile, "q-1", R"({"action":"CHECK_TEMU_LOGIN"})"}).line, R"({"ok":true})");
  EXPECT_EQ(body_or_error(host.recv()), R"({"action":"CHECK_TEMU_LOGIN","requestId":"q-1","type":"query_request"})");
  host.close_stdin();
  EXPECT_EQ(host.wait(), 0);
  EXPECT_EQ(host.stderr_text(), "");
}

// While questions keep going out, every pass has just checked the profile
// before its send, so the periodic check never comes first: a profile lost
// meanwhile is noticed at the next question, which is dropped.
TEST_F(OfficialEventsTest, QuestionForALostProfileIsDroppedWithItsRequestId) {
  const std::string prefix =
      "event=native_port_invalidated reason=managed_browser_profile_unresolved request_id=";
  // Each send looks at the profile again, so the question after the owner is
  // cleared is the one dropped. The loop's own look every 2 s can get there
  // first when a pass runs late on a loaded machine; that run shows the
  // event without a request id, and is run again from a fresh session.
  for (;;) {
    execute(profiles(), "UPDATE browser_profile SET owner_key='owner-1'");
    const std::size_t mark = log_mark();
    auto host = open_session();
    execute(user.state_path(),
            fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<40) "
                        "INSERT INTO desktop_plugin_query(request_id,connection,expires_at,payload) "
                        "SELECT printf('00000000-0000-4000-8000-%012d',i),{0},strftime('%s','now')+35,"
                        "json_object('type','query_request','requestId',printf('00000000-0000-4000-8000-%012d',i),"
                        "'action','GET_TEMU_SHOPS') FROM n",
                        connection_sql()));
    std::vector<std::string> received;
    const auto first = host.recv();
    ASSERT_TRUE(first) << body_or_error(first);
    received.push_back(first->json.value("requestId", ""));
    execute(profiles(), "UPDATE browser_profile SET owner_key=NULL");

    const std::string any_invalidation = line("WARN", "event=native_port_invalidated ");
    const std::string invalidated = wait_for_line(any_invalidation, mark);
    host.close_stdin();
    for (auto frame = host.recv(); frame; frame = host.recv()) received.push_back(frame->json.value("requestId", ""));
    EXPECT_EQ(host.wait(), 0);
    if (!invalidated.starts_with(line("WARN", prefix))) continue;

    const std::string with_id = line("WARN", prefix);
    const std::string dropped = invalidated.substr(std::min(with_id.size(), invalidated.size()), 36);
    EXPECT_EQ(invalidated, with_id + dropped + " action=GET_TEMU_SHOPS");
    EXPECT_EQ(query(user.state_path(), "SELECT count(*) FROM desktop_plugin_query_port"), (std::vector<Row>{{"0"}}));
    // Every question before the dropped one went out, in order; it did not.
    std::vector<std::string> expected;
    for (int i = 1; fmt::format("00000000-0000-4000-8000-{:012}", i) != dropped && i <= 40; ++i) {
      expected.push_back(fmt::format("00000000-0000-4000-8000-{:012}", i));
    }
    EXPECT_EQ(received, expected);
    return;
  }
}

TEST_F(OfficialEventsTest, TaskReceiptThatCannotBeStoredIsLoggedAndTheReplyTriedAsAnAnswer) {
  auto host = open_session();
  struct Case {
    std::string name;
    std::string action;
    json data;
    std::string fault;  // a trigger on the task table
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"store refused by the database", "SYNC_OVERVIEW", {{"subjectId", "100"}, {"mallId", "200"}},
       "RAISE(ABORT,'kept')", "local_database_unavailable"},
      // As when its deadline passes between the lookup and the update.
      {"compliance row changed under the store", "UPLOAD_COMPLIANCE",
       {{"subjectId", "100"},
        {"mallId", "200"},
        {"complianceTemplate", json::array()},
        {"conditions", {{"spu_id_list", json::array()}}},
        {"conditionSnapshot", ""}},
       "RAISE(IGNORE)", "local_state_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = "T-" + c.action;
    const json payload = {{"type", "query_request"},
                          {"requestId", task},
                          {"action", c.action},
                          {"data", c.data},
                          {"overviewContext", {{"profileId", profile}, {"scope", json::object()}}}};
    const auto queued = driver({"enqueue-plugin-task", profile, "acct-1", connection_, task, "A-" + task, payload.dump(),
                                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count() +
                                               600),
                                "tok-1"});
    ASSERT_EQ(queued.line, R"({"ok":true})");
    const auto sent = host.recv();
    ASSERT_TRUE(sent) << body_or_error(sent);
    ASSERT_EQ(sent->json.value("requestId", ""), task);
    execute(user.state_path(),
            "CREATE TRIGGER fault BEFORE UPDATE ON desktop_dispatch_task BEGIN SELECT " + c.fault + "; END");

    const std::size_t mark = log_mark();
    ASSERT_TRUE(host.send_json({{"type", "query_result"}, {"requestId", task}, {"ok", true}, {"data", json::object()}}));
    const std::string failed = line("WARN", "event=native_task_receipt_failed reason=" + c.reason);
    wait_for_line(line("WARN", stale_reply_rejected), mark);
    const auto events = log_events();
    const auto at = std::find(events.begin() + static_cast<std::ptrdiff_t>(mark), events.end(), failed);
    ASSERT_NE(at, events.end()) << failed;
    EXPECT_NE(std::find(at, events.end(), line("WARN", stale_reply_rejected)), events.end());
    EXPECT_EQ(query(user.state_path(), "SELECT result FROM desktop_dispatch_task WHERE task_id='" + task + "'"),
              (std::vector<Row>{{std::nullopt}}));
    // A connection carries one task at a time.
    execute(user.state_path(), "DROP TRIGGER fault; DELETE FROM desktop_dispatch_task");
  }
  host.close_stdin();
  EXPECT_EQ(host.wait(), 0);
}

}  // namespace
}  // namespace blackbox
