// The registered route end to end: a copy of the host beside its
// registration file, started by the fake browser on the managed profile's
// folder, speaking to the fake extension while the driver plays the desktop.
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <thread>

#include "official_fixture.hpp"

namespace blackbox {
namespace {

using namespace std::chrono_literals;

// Default token of queue_task and the text that expect_no_clear_secrets later looks for. The
// expected frame of the overview test spells it out as a literal, so a new value here has to be
// changed there too.
constexpr std::string_view toolbox_token = "tok-1";

// Gives the text as a JSON string with its quotes and escapes, the form in which the log shows a
// connection: ab becomes "ab" with the quotes included.
std::string json_quoted(std::string_view text) { return json(text).dump(); }

// The protected form as the JSON byte array a queued payload carries.
json byte_array(const std::string& hex) {
  // Starting from an explicit array makes empty input give [] and not null.
  json bytes = json::array();
  // Two hex digits make one byte, so 01ff gives [1,255]. The bound i + 1 keeps substr on whole
  // pairs; an odd last digit would be dropped, and an empty string never enters the loop.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// Tests begin with open_session, which stores the connection id that line, quoted_sql and
// queue_task build on. After that a test acts from one side (driver or SQL as the desktop, the
// fake extension as the browser) and checks the other side, the log and the rows. Tests that
// expect no port row have to start the host themselves.
class OfficialSessionTest : public ManagedProfileTest {
 protected:
  // The session under the fake browser, once its port row is there.
  peers::FakeExtension open_session() {
    // The fake browser is the process started here and the host runs under it. Options before the
    // "--" are the browser's own; the folder is the one of the managed profile, which lets the
    // host find its profile.
    auto host = start(registered_copy(registration(host_name)), official_origin(),
                      {fake_browser_path.string(), "--user-data-dir=" + profile_folder().string(), "--"});
    // The connection id is chosen by the host, so the port row is where the test learns it.
    // Waiting for the row also means that questions queued afterwards have a port to go to.
    const auto ports = wait_for("the port row", [&] {
      return query(user.state_path(), "SELECT connection, profile_id FROM desktop_plugin_query_port");
    });
    EXPECT_EQ(ports.size(), 1u);
    // Without a row the id becomes empty and the test goes on to fail at its expectations, instead
    // of indexing an empty vector here.
    connection_ = ports.empty() ? "" : ports[0][0].value_or("");
    EXPECT_EQ(ports.empty() ? std::nullopt : ports[0][1], profile);
    return host;
  }

  // Polls until `probe` yields rows; the deadline is only for a hung host.
  std::vector<Row> wait_for(const std::string& what, const std::function<std::vector<Row>()>& probe) {
    // The probe runs at least once and its rows count even if the deadline has just passed. On a
    // timeout the failure is recorded and the empty result returned, so callers that index it
    // check its size first.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto rows = probe();
      if (!rows.empty() || std::chrono::steady_clock::now() > deadline) {
        EXPECT_FALSE(rows.empty()) << "no " << what;
        return rows;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  // The session's log line as written, after the process id.
  std::string line(std::string_view level, std::string_view event) const {
    // Reads connection_, so it matches the session's lines only after open_session has run. The
    // profile is printed bare while the connection is a quoted JSON string.
    return fmt::format("{} profile={} connection={} browser=chrome {}", level, profile, json_quoted(connection_), event);
  }

  // Whether the line was logged at or after position `from` of the log.
  bool logged(const std::string& expected, std::size_t from = 0) const {
    const auto events = log_events();
    // The bounds check comes first because advancing begin() past the end is undefined. With
    // `from` equal to the size the range is empty and the answer is false.
    return from <= events.size() && std::find(events.begin() + static_cast<std::ptrdiff_t>(from), events.end(),
                                              expected) != events.end();
  }

  void wait_for_log(const std::string& expected, std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + 25s;
    while (!logged(expected, from) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    // Looks once more after the loop, so a line written during the last sleep still passes and a
    // timeout is reported with the line that was expected.
    EXPECT_TRUE(logged(expected, from)) << expected;
  }

  // Number of lines logged so far. Take it before the action under test: a search from this
  // position then cannot be satisfied by an equal line from an earlier step.
  std::size_t log_mark() const { return log_events().size(); }

  // The next frame; when none comes, the failure carries the end of the log
  // and whatever the host wrote on standard error (a sanitizer report, say).
  std::expected<peers::Frame, peers::RecvError> next_frame(peers::FakeExtension& host) {
    auto frame = host.recv();
    if (!frame) {
      const auto events = log_events();
      std::string tail;
      // Takes the last 12 lines: with 20 it starts at 8, with 12 or fewer at 0. The comparison
      // comes before the subtraction because the sizes are unsigned and would wrap around.
      for (std::size_t i = events.size() > 12 ? events.size() - 12 : 0; i < events.size(); ++i) {
        tail += events[i] + "\n";
      }
      // ADD_FAILURE does not leave the function, so the caller still gets the error and can decide
      // what to do with it.
      ADD_FAILURE() << "no frame: " << peers::recv_error_name(frame.error()) << "\nlog:\n"
                    << tail << "stderr:\n" << host.stderr_text(2s);
    }
    return frame;
  }

  // Gives a null value when no frame came; next_frame has recorded the failure by then.
  json recv_json(peers::FakeExtension& host) {
    auto frame = next_frame(host);
    return frame ? frame->json : json();
  }

  // An error comes back as its name in angle brackets, which equals no JSON body, so the caller's
  // comparison fails with a readable text.
  std::string body_of_next(peers::FakeExtension& host) {
    auto frame = next_frame(host);
    return frame ? frame->body : "<" + std::string(peers::recv_error_name(frame.error())) + ">";
  }

  // Has no WHERE clause: it returns the whole task table, and the tests compare it with a single
  // row. Tasks of an earlier step have to be deleted first.
  std::vector<Row> task_row(const std::string& columns) const {
    return query(user.state_path(), "SELECT " + columns + " FROM desktop_dispatch_task");
  }

  // Queues through the driver with the token as a separate argument, not in the payload. The
  // attempt id is derived from the task id (T1 gives A-T1) and shows up again in the stored
  // result. The deadline is 600 s ahead, far beyond the length of a test.
  void queue_task(const std::string& task_id, const json& payload, std::string_view token = toolbox_token) {
    const auto queued = driver({"enqueue-plugin-task", profile, "acct-1", connection_, task_id, "A-" + task_id,
                                payload.dump(), std::to_string(unix_now() + 600), std::string(token)});
    ASSERT_EQ(queued.line, R"({"ok":true})");
  }

  // Closes the extension's side and checks what the end leaves behind.
  // The request loop may still log a line of its last pass beside the input
  // thread's; what follows the join is in a fixed order.
  void close_and_expect_clean_end(peers::FakeExtension& host) {
    // Taken before the input is closed so that the search for the stdio_eof line covers just the
    // shutdown.
    const std::size_t mark = log_mark();
    host.close_stdin();
    EXPECT_EQ(host.wait(), 0);
    EXPECT_EQ(host.stderr_text(), "");
    // The process has ended by now, so the log is complete and is read without polling. This line
    // is searched for because its distance from the end can vary; the three after the join are
    // checked by position.
    EXPECT_TRUE(logged(line("INFO", "event=native_port_input_closed reason=stdio_eof"), mark));
    const auto events = log_events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 3], line("INFO", "event=native_port_closed ok=true"));
    EXPECT_TRUE(events[events.size() - 2].starts_with(line("INFO", "event=native_browser_observed_at_exit browser_pid=")))
        << events[events.size() - 2];
    EXPECT_TRUE(events.back().starts_with("INFO event=native_host_exited ok=true elapsed_ms=")) << events.back();
    // The ended session must have left no row under its connection in these tables.
    // desktop_connection holds the connection in `id`, the other two in `connection`.
    for (const std::string table : {"desktop_plugin_query_port", "desktop_connection", "desktop_dispatch_port"}) {
      const std::string key = table == "desktop_connection" ? "id" : "connection";
      EXPECT_EQ(query(user.state_path(), "SELECT count(*) FROM " + table + " WHERE " + key + "=" + quoted_sql()),
                (std::vector<Row>{{"0"}}))
          << table;
    }
  }

  // No file of the data folder holds a secret in the clear.
  void expect_no_clear_secrets(const std::vector<std::string_view>& secrets) const {
    // Searches the raw content of each regular file and not the rows, so text that stays behind in
    // a database file or a log counts as well. Call it once the host has ended, when it can write
    // nothing more.
    for (const auto& entry : fs::recursive_directory_iterator(user.data_dir())) {
      if (!entry.is_regular_file()) continue;
      const std::string content = read_text(entry.path());
      for (const auto secret : secrets) {
        EXPECT_EQ(content.find(secret), std::string::npos) << secret << " in " << entry.path();
      }
    }
  }

  // Adds the quotes without escaping, so it suits an id that contains no single quote.
  std::string quoted_sql() const { return "'" + connection_ + "'"; }

  // Empty until open_session has read the port row.
  std::string connection_;
};

TEST_F(OfficialSessionTest, OpensItsPortAnswersADesktopQuestionAndLeavesNoRows) {
  auto host = open_session();
  const auto first = log_events();
  ASSERT_GE(first.size(), 3u);
  // The start line is written before a profile or connection is known, so it carries neither and
  // is compared as plain text. The next two already have the session's prefix.
  EXPECT_EQ(first[0], "INFO event=native_host_started protocol=1.0");
  EXPECT_TRUE(first[1].starts_with(line("INFO", "event=native_browser_resolved browser_pid="))) << first[1];
  EXPECT_EQ(first[2], line("INFO", "event=native_port_opened"));

  ASSERT_EQ(driver({"create-query", profile, "q-1", R"({"action":"CHECK_TEMU_LOGIN"})"}).line, R"({"ok":true})");
  // The desktop gives just the action; the frame adds the request id and the type, with its keys
  // in alphabetical order. A question without further fields gets no data member.
  EXPECT_EQ(body_of_next(host), R"({"action":"CHECK_TEMU_LOGIN","requestId":"q-1","type":"query_request"})");
  wait_for_log(line("INFO", "event=native_query_sent direction=desktop_to_plugin request_id=- action=CHECK_TEMU_LOGIN"));
  // A question that has been sent but not answered reads as null, so this also shows that sending
  // alone stores no result.
  EXPECT_EQ(driver({"read-query", profile, "q-1"}).line, "null");

  const std::string answer = R"({"type":"query_result","requestId":"q-1","ok":true,"data":{"loggedIn":true}})";
  ASSERT_TRUE(host.send(answer));
  wait_for_log(line("INFO",
                    "event=native_reply_received direction=plugin_to_desktop request_id=- ok=true code=OK "
                    "logged_in=Some(true)"));
  // Compared as parsed values because the stored answer need not keep the key order in which the
  // extension sent it.
  EXPECT_EQ(driver({"read-query", profile, "q-1"}).value, json::parse(answer));

  // A request id that is a UUID is shown; the question's data goes out as queued.
  const std::string uuid = "0b6e4a0c-2f7d-4d5e-9a1b-3c4d5e6f7a8b";
  // Fields given beside the action end up under data in the frame: parentCatId stays a number and
  // mallId a string.
  ASSERT_EQ(driver({"create-query", profile, uuid,
                    R"({"action":"GET_COMPLIANCE_CATEGORIES","parentCatId":7,"mallId":"200"})"})
                .line,
            R"({"ok":true})");
  EXPECT_EQ(body_of_next(host), R"({"action":"GET_COMPLIANCE_CATEGORIES","data":{"mallId":"200","parentCatId":7},"requestId":")" +
                                    uuid + R"(","type":"query_request"})");
  wait_for_log(line("INFO", "event=native_query_sent direction=desktop_to_plugin request_id=" + uuid +
                                " action=GET_COMPLIANCE_CATEGORIES"));
  close_and_expect_clean_end(host);
}

TEST_F(OfficialSessionTest, MalformedOrStaleRepliesAreLoggedAndNotStored) {
  auto host = open_session();
  ASSERT_EQ(driver({"create-query", profile, "q-1", R"({"action":"GET_TEMU_SHOPS"})"}).line, R"({"ok":true})");
  // Takes the question off the stream so that the next read does not return it. It stays open in
  // the database, and the bad replies below are aimed at it.
  ASSERT_TRUE(next_frame(host));
  const std::string uuid = "0b6e4a0c-2f7d-4d5e-9a1b-3c4d5e6f7a8b";
  struct Case {
    std::string name;
    std::string frame;
    std::string logged;
  };
  // Each frame breaks one condition for an accepted reply. The text that is not JSON has no id to
  // show, so its line has no request_id field at all; q-1 is logged as "-" and the UUID in full.
  const std::vector<Case> cases = {
      {"not JSON", "{\"type\":", "event=native_reply_rejected reason=invalid_json"},
      {"success without data", R"({"type":"query_result","requestId":"q-1","ok":true})",
       "event=native_reply_rejected request_id=- reason=stale_or_mismatched_message"},
      {"ok not a boolean", R"({"type":"query_result","requestId":"q-1","ok":"yes","data":{}})",
       "event=native_reply_rejected request_id=- reason=stale_or_mismatched_message"},
      {"another type", R"({"type":"query_reply","requestId":"q-1","ok":true,"data":{}})",
       "event=native_reply_rejected request_id=- reason=stale_or_mismatched_message"},
      {"unknown request", R"({"type":"query_result","requestId":")" + uuid + R"(","ok":true,"data":{}})",
       "event=native_reply_rejected request_id=" + uuid + " reason=stale_or_mismatched_message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases expect the same text, so without a fresh mark the second would pass on the
    // line of the first.
    const std::size_t mark = log_mark();
    ASSERT_TRUE(host.send(c.frame));
    wait_for_log(line("WARN", c.logged), mark);
  }
  // q-1 still has no result after the whole table. That also leaves it open for the refusal that
  // follows, which would otherwise be turned down as a second answer.
  EXPECT_EQ(query(user.state_path(), "SELECT result FROM desktop_plugin_query"), (std::vector<Row>{{std::nullopt}}));

  // A refusal with a code outside the table is stored and shows as such.
  ASSERT_TRUE(host.send(R"({"type":"query_result","requestId":"q-1","ok":false,"error":{"code":"NEW_CODE"}})"));
  // The unknown code is replaced in the log, while the row keeps NEW_CODE as it was sent; the
  // query near the end of this test checks that.
  wait_for_log(line("INFO",
                    "event=native_reply_received direction=plugin_to_desktop request_id=- ok=false code=UNRECOGNIZED "
                    "logged_in=None"));
  // A second answer, and an answer to a question that expired, find nothing open.
  const std::string stale = line("WARN", "event=native_reply_rejected request_id=- reason=stale_or_mismatched_message");
  // The same line was logged for the bad replies above, so the search has to begin here.
  std::size_t mark = log_mark();
  ASSERT_TRUE(host.send(R"({"type":"query_result","requestId":"q-1","ok":true,"data":{}})"));
  wait_for_log(stale, mark);
  ASSERT_EQ(driver({"create-query", profile, "q-2", R"({"action":"CHECK_TEMU_LOGIN"})"}).line, R"({"ok":true})");
  ASSERT_TRUE(next_frame(host));
  // Expires the question without waiting for it: when the reply is handled the clock reads this
  // second or a later one. The frame was taken off first, so the question had already gone out
  // while it was valid.
  execute(user.state_path(), "UPDATE desktop_plugin_query SET expires_at=strftime('%s','now') WHERE request_id='q-2'");
  mark = log_mark();
  ASSERT_TRUE(host.send(R"({"type":"query_result","requestId":"q-2","ok":true,"data":{"loggedIn":false}})"));
  wait_for_log(stale, mark);
  // q-1 keeps its first answer in spite of the later ok=true, and the late reply to q-2 left no
  // result.
  EXPECT_EQ(query(user.state_path(), "SELECT request_id, result FROM desktop_plugin_query ORDER BY request_id"),
            (std::vector<Row>{{"q-1", R"({"error":{"code":"NEW_CODE"},"ok":false,"requestId":"q-1","type":"query_result"})"},
                              {"q-2", std::nullopt}}));
  close_and_expect_clean_end(host);
}

TEST_F(OfficialSessionTest, OverviewTaskCarriesTheTokenOnlyInTheFrame) {
  auto host = open_session();
  // The payload names no token. The frame expected below has it inside data, while overviewContext
  // stays behind in the database.
  const json payload = {{"type", "query_request"},
                        {"requestId", "T1"},
                        {"action", "SYNC_OVERVIEW"},
                        {"data", {{"subjectId", "100"}, {"mallId", "200"}}},
                        {"overviewContext", {{"profileId", profile}, {"scope", json::object()}}}};
  queue_task("T1", payload);
  EXPECT_EQ(body_of_next(host),
            R"({"action":"SYNC_OVERVIEW","data":{"mallId":"200","subjectId":"100","token":"tok-1"},"requestId":"T1","type":"query_request"})");
  wait_for_log(line("INFO",
                    "event=native_query_sent direction=desktop_to_plugin request_id=- action=SYNC_OVERVIEW "
                    "subject_id=100 mall_id=200"));
  const auto delivered = task_row("delivered, json_extract(payload,'$.protectedToken') IS NOT NULL, "
                                  "json_extract(payload,'$.overviewContext.profileId'), result");
  // An overview task keeps its protected token after delivery; it goes when the result is stored,
  // as the second query on the row shows. The compliance test below expects the token to be gone
  // already at delivery.
  EXPECT_EQ(delivered, (std::vector<Row>{{"1", "1", profile, std::nullopt}}));

  // One module failed and one was skipped, yet the reply has ok=true. The stored status is still
  // SUCCEEDED, so a module's own state does not fail the task.
  ASSERT_TRUE(host.send_json({{"type", "query_result"},
                              {"requestId", "T1"},
                              {"ok", true},
                              {"data",
                               {{"subjectId", "100"},
                                {"mallId", "200"},
                                {"modules",
                                 {{"SALE_BASE", {{"status", "SUCCESS"}}},
                                  {"SALES_TREND", {{"status", "SKIPPED"}, {"error", {{"code", "close"}}}}},
                                  {"ACTIVITY", {{"status", "SUCCESS"}}},
                                  {"ADS", {{"status", "FAILED"}}}}}}}}));
  wait_for_log(line("INFO",
                    "event=native_task_reply direction=plugin_to_desktop action=SYNC_OVERVIEW request_id=- ok=true "
                    "code=OK submitted_count=None"));
  // The stored result is built by the host and is not the reply: it holds the task and attempt ids
  // and the context with mallId added, and none of the modules.
  EXPECT_EQ(task_row("result, json_extract(payload,'$.protectedToken') IS NULL"),
            (std::vector<Row>{{R"({"attemptId":"A-T1","overviewContext":{"mallId":"200","profileId":")" + profile +
                                   R"(","scope":{}},"status":"SUCCEEDED","taskId":"T1"})",
                               "1"}}));
  // The same answer again finds no open task and no open question.
  ASSERT_TRUE(host.send(R"({"type":"query_result","requestId":"T1","ok":true,"data":{}})"));
  // A reply is tried as a task receipt and then as an answer to a question. The task already has
  // its result and no question has the id T1, so it is rejected.
  wait_for_log(line("WARN", "event=native_reply_rejected request_id=- reason=stale_or_mismatched_message"));
  close_and_expect_clean_end(host);
  // Comes after the close, so the log and the database are searched in their final state.
  expect_no_clear_secrets({toolbox_token});
}

TEST_F(OfficialSessionTest, ComplianceUploadLosesTheTokenAtHandOver) {
  auto host = open_session();
  // The mall id is not made of digits on purpose: the log line below shows it as "-" but shows
  // subject 100. One template and two spu ids give the counts Some(1) and Some(2).
  const json payload = {{"type", "query_request"},
                        {"requestId", "T2"},
                        {"action", "UPLOAD_COMPLIANCE"},
                        {"data",
                         {{"subjectId", "100"},
                          {"mallId", "not-digits"},
                          {"complianceTemplate", json::array({{{"k", "v"}}})},
                          {"conditions", {{"spu_id_list", {1, 2}}}},
                          {"conditionSnapshot", "snap"}}}};
  queue_task("T2", payload);
  const json frame = recv_json(host);
  EXPECT_EQ(frame["data"]["token"], toolbox_token);
  EXPECT_EQ(frame["data"]["conditions"], payload["data"]["conditions"]);
  // Delivered, without a result, and the protected token has already gone from the payload. The
  // extension's reply plays no part in that, since none has been sent yet.
  EXPECT_EQ(task_row("delivered, json_extract(payload,'$.protectedToken') IS NULL, result"),
            (std::vector<Row>{{"1", "1", std::nullopt}}));
  // The log tells that a token was there, not what it is.
  wait_for_log(line("INFO",
                    "event=native_query_sent direction=desktop_to_plugin request_id=- action=UPLOAD_COMPLIANCE "
                    "subject_id=100 mall_id=- template_count=Some(1) spu_count=Some(2) has_condition_snapshot=true "
                    "has_toolbox_token=true"));

  ASSERT_TRUE(host.send(
      R"({"type":"query_result","requestId":"T2","ok":false,"error":{"code":"UPLOAD_RESULT_UNKNOWN","submittedCount":3}})"));
  wait_for_log(line("INFO",
                    "event=native_task_reply direction=plugin_to_desktop action=UPLOAD_COMPLIANCE request_id=- "
                    "ok=false code=UPLOAD_RESULT_UNKNOWN submitted_count=Some(3)"));
  // UPLOAD_RESULT_UNKNOWN leaves open whether the upload took place, so the task becomes UNCERTAIN
  // and not FAILED. The submittedCount of 3 is kept as units.
  EXPECT_EQ(task_row("result"),
            (std::vector<Row>{{R"({"attemptId":"A-T2","failureReason":"Temu 合规提交结果待核对","status":"UNCERTAIN","taskId":"T2","units":3})"}}));
  close_and_expect_clean_end(host);
  expect_no_clear_secrets({toolbox_token});
}

TEST_F(OfficialSessionTest, TaskWithoutAUsableTokenIsFailedAndNeverSent) {
  auto host = open_session();
  struct Case {
    std::string name;
    json token;  // the queued protectedToken; null leaves it out
  };
  // Each value fails at a different point: 300 does not fit a byte, [1,2,3] is bytes but no
  // protected form, and the third is a proper protected form whose content is empty. The last two
  // are no byte array at all.
  const std::vector<Case> cases = {
      {"byte above 255", json::array({1, 300})},
      {"not a protected blob", json::array({1, 2, 3})},
      {"empty token", byte_array(protect(""))},
      {"not an array", "AQID"},
      {"missing", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json payload = {{"type", "query_request"},
                    {"requestId", "T3"},
                    {"action", "SYNC_OVERVIEW"},
                    {"data", {{"subjectId", "100"}, {"mallId", "200"}}},
                    {"overviewContext", {{"profileId", profile}}}};
    if (!c.token.is_null()) payload["protectedToken"] = c.token;
    // Written straight into the table because queue_task takes a token in the clear and could not
    // produce these payloads. The JSON goes between single quotes unescaped, which works as long
    // as it contains none.
    execute(user.state_path(),
            fmt::format("INSERT INTO desktop_dispatch_task(connection,account_id,task_id,attempt_id,deadline,payload) "
                        "VALUES({},'acct-1','T3','A3',strftime('%s','now')+600,'{}')",
                        quoted_sql(), payload.dump()));
    // Waits for a result and not for a delivery: the host fails the task on its own, without a
    // reply from the extension.
    const auto result = wait_for("the task's result", [&] {
      return query(user.state_path(), "SELECT result, payload FROM desktop_dispatch_task WHERE result IS NOT NULL");
    });
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0][0],
              R"({"attemptId":"A3","failureReason":"工具箱登录凭据不可用，请重新登录后再试。","status":"FAILED","taskId":"T3"})");
    // Besides protectedToken, overviewContext has gone from the payload of the failed task; the
    // request itself stays.
    EXPECT_EQ(result[0][1], R"({"action":"SYNC_OVERVIEW","data":{"mallId":"200","subjectId":"100"},"requestId":"T3","type":"query_request"})");
    // The next case uses the id T3 again and expects exactly one row with a result.
    execute(user.state_path(), "DELETE FROM desktop_dispatch_task");
  }
  // Nothing was written for those tasks: the next frame is this question.
  ASSERT_EQ(driver({"create-query", profile, "q-1", R"({"action":"CHECK_TEMU_LOGIN"})"}).line, R"({"ok":true})");
  // Frames arrive in the order they were written, so a frame for one of the failed tasks would
  // have been read here before q-1.
  EXPECT_EQ(recv_json(host)["requestId"], "q-1");
  close_and_expect_clean_end(host);
}

TEST_F(OfficialSessionTest, OversizedTaskIsNotWrittenAndThePortStaysOpen) {
  auto host = open_session();
  // The template alone has 1,100,000 characters, more than the 1 MB (1,048,576 bytes) a browser
  // accepts in one message from a native host.
  const json payload = {{"type", "query_request"},
                        {"requestId", "T4"},
                        {"action", "UPLOAD_COMPLIANCE"},
                        {"data",
                         {{"subjectId", "100"},
                          {"mallId", "200"},
                          {"complianceTemplate", json::array({std::string(1'100'000, 'x')})},
                          {"conditions", {{"spu_id_list", json::array()}}},
                          {"conditionSnapshot", ""}}},
                        {"protectedToken", byte_array(protect(std::string(toolbox_token)))}};
  execute(user.state_path(),
          fmt::format("INSERT INTO desktop_dispatch_task(connection,account_id,task_id,attempt_id,deadline,payload) "
                      "VALUES({},'acct-1','T4','A4',strftime('%s','now')+600,'{}')",
                      quoted_sql(), payload.dump()));
  // The row is marked as delivered although the frame is not written. Delivery thus means that the
  // host took the task up, and the token is dropped at that point.
  wait_for("the delivered task", [&] {
    return query(user.state_path(), "SELECT 1 FROM desktop_dispatch_task WHERE delivered=1");
  });
  // No result is stored for the oversized task, unlike the tasks with an unusable token, which end
  // as FAILED.
  EXPECT_EQ(task_row("json_extract(payload,'$.protectedToken') IS NULL, result"),
            (std::vector<Row>{{"1", std::nullopt}}));
  ASSERT_EQ(driver({"create-query", profile, "q-1", R"({"action":"CHECK_TEMU_LOGIN"})"}).line, R"({"ok":true})");
  EXPECT_EQ(recv_json(host)["requestId"], "q-1");
  close_and_expect_clean_end(host);
  expect_no_clear_secrets({toolbox_token});
}

TEST_F(OfficialSessionTest, ExpiredPortIsOpenedAgain) {
  auto host = open_session();
  // A port counts as alive when last_seen lies between now - 15 and now. -16 is one second too old
  // and +5 lies ahead of the clock, so one case crosses each end of that range.
  const std::vector<std::pair<std::string, std::string>> cases = {{"16 s without heartbeat", "-16"},
                                                                   {"seen in the future", "+5"}};
  for (const auto& [name, offset] : cases) {
    SCOPED_TRACE(name);
    // Counts the lines because both cases log the same text. Exactly one more than before also
    // rules out a port that is reopened again and again.
    const auto before = std::ranges::count(log_events(), line("INFO", "event=native_port_reopened reason=port_registration_expired"));
    execute(user.state_path(), "UPDATE desktop_plugin_query_port SET last_seen=strftime('%s','now')" + offset);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::ranges::count(log_events(), line("INFO", "event=native_port_reopened reason=port_registration_expired")) ==
               before &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(std::ranges::count(log_events(), line("INFO", "event=native_port_reopened reason=port_registration_expired")),
              before + 1);
    // The row has to be back under the same connection id with a fresh last_seen, so the session
    // goes on instead of being replaced by a new one.
    EXPECT_EQ(query(user.state_path(),
                    "SELECT connection FROM desktop_plugin_query_port WHERE last_seen BETWEEN strftime('%s','now')-15 "
                    "AND strftime('%s','now')"),
              (std::vector<Row>{{connection_}}));
  }
  close_and_expect_clean_end(host);
}

TEST_F(OfficialSessionTest, ClearedProfileOwnerEndsThePort) {
  auto host = open_session();
  // Takes the owner away in the profile store while the session runs; nothing is changed in the
  // state database, so the host has to notice it by looking at the profile again.
  execute(profiles(), "UPDATE browser_profile SET owner_key=NULL");
  wait_for_log(line("WARN", "event=native_port_invalidated reason=managed_browser_profile_unresolved"));
  // The line is written just before the rows go.
  wait_for("the port's removal", [&] {
    // Turns "the table is empty" into one row, because wait_for waits for rows to appear.
    return query(user.state_path(), "SELECT 1 WHERE NOT EXISTS(SELECT 1 FROM desktop_plugin_query_port)");
  });
  // Replies that still come are not stored for the profile.
  ASSERT_TRUE(host.send(R"({"type":"query_result","requestId":"q-1","ok":true,"data":{}})"));
  // No question q-1 exists here, yet the reason is the unresolved profile and not a stale message:
  // the profile is checked before the reply is matched.
  wait_for_log(line("WARN", "event=native_reply_rejected request_id=- reason=managed_browser_profile_unresolved"));
  close_and_expect_clean_end(host);
}

TEST_F(OfficialSessionTest, StoppedDesktopEndsThePortBeforeATaskIsWritten) {
  auto host = open_session();
  // Ends the process that holds the desktop's lock. The wait makes sure that it has gone before
  // the task is queued; otherwise the host could still find the desktop running and send the task.
  lock_->process.close_stdin();
  ASSERT_EQ(lock_->process.wait(), 0);
  queue_task("T5", {{"type", "query_request"},
                    {"requestId", "T5"},
                    {"action", "SYNC_OVERVIEW"},
                    {"data", {{"subjectId", "100"}, {"mallId", "200"}}},
                    {"overviewContext", {{"profileId", profile}}}});
  // Both conditions sit in one query: the port is gone and the task was taken up, so the session
  // did not simply end before it saw the task.
  wait_for("the port's removal", [&] {
    return query(user.state_path(),
                 "SELECT 1 WHERE NOT EXISTS(SELECT 1 FROM desktop_plugin_query_port) "
                 "AND EXISTS(SELECT 1 FROM desktop_dispatch_task WHERE delivered=1)");
  });
  EXPECT_EQ(task_row("result"), (std::vector<Row>{{std::nullopt}}));
  host.close_stdin();
  EXPECT_EQ(host.wait(), 0);
  // Delivered in the database but with nothing on the output: the frame was held back after the
  // row had been marked.
  EXPECT_EQ(host.process().unread_stdout(), "");
  // Third from the end, before the last look at the browser and the exit line. A stopped desktop
  // counts as an orderly end, hence ok=true.
  EXPECT_EQ(log_events()[log_events().size() - 3], line("INFO", "event=native_port_closed ok=true"));
  expect_no_clear_secrets({toolbox_token});
}

TEST_F(OfficialSessionTest, InputThatFailsEndsTheSessionWithItsError) {
  auto host = open_session();
  // Four zero bytes are a length prefix of 0, which the host refuses as a message size. The
  // explicit 4 is needed because a string_view made from the literal alone would stop at the first
  // zero and be empty.
  ASSERT_TRUE(host.send_raw(std::string_view("\0\0\0\0", 4)));
  // The input is never closed here: the bad frame alone ends the session, with exit code 1.
  EXPECT_EQ(host.wait(), 1);
  EXPECT_EQ(host.stderr_text(),
            "Error: Filesystem(Custom { kind: InvalidData, error: \"invalid native message size\" })\n");
  const auto events = log_events();
  ASSERT_GE(events.size(), 4u);
  // Fourth from the end, just before the three closing lines. The port row is removed on this path
  // too, as the query below checks.
  EXPECT_EQ(events[events.size() - 4], line("WARN", "event=native_port_input_failed io_kind=InvalidData"));
  EXPECT_EQ(events[events.size() - 3], line("INFO", "event=native_port_closed ok=false"));
  EXPECT_EQ(query(user.state_path(), "SELECT count(*) FROM desktop_plugin_query_port"), (std::vector<Row>{{"0"}}));
}

TEST_F(OfficialSessionTest, BlankProfileIdIsRefusedARegistration) {
  execute(profiles(), "UPDATE browser_profile SET profile_id='   '");
  // Started by hand because open_session waits for a port row, and this host never gets one.
  auto host = start(registered_copy(registration(host_name)), official_origin(),
                    {fake_browser_path.string(), "--user-data-dir=" + profile_folder().string(), "--"});
  EXPECT_EQ(host.wait(), 1);
  EXPECT_EQ(host.stderr_text(), "Error: PluginQueryStale\n");
  const auto events = log_events();
  ASSERT_EQ(events.size(), 5u);
  // The blank id is logged as "-". With no port row the test cannot learn the connection id, so
  // the line is matched by its beginning and its end, leaving the id between the quotes open.
  const std::string prefix = "profile=- connection=\"";
  EXPECT_TRUE(events[2].starts_with("WARN " + prefix)) << events[2];
  EXPECT_TRUE(events[2].ends_with("\" browser=chrome event=native_port_rejected reason=stale_or_mismatched_message"))
      << events[2];
  EXPECT_NE(events[3].find("event=native_browser_observed_at_exit"), std::string::npos) << events[3];
  EXPECT_TRUE(events[4].starts_with("INFO event=native_host_exited ok=false")) << events[4];
  EXPECT_EQ(query(user.state_path(), "SELECT count(*) FROM desktop_plugin_query_port"), (std::vector<Row>{{"0"}}));
}

// Pre-fill waits on real time: the request is due 3 s after scheduling and
// an unanswered one is given up after 15 s. Whole Unix seconds are compared,
// never elapsed time.
TEST_F(OfficialSessionTest, PrefillGoesOutWhenDueAndItsReplyIsLogged) {
  auto host = open_session();
  // Read before the request is scheduled, so the due time cannot lie before scheduled + 3. With
  // 1000 here the frame may be seen at 1003 or later, and a slow machine only makes it later.
  const std::int64_t scheduled = unix_now();
  ASSERT_EQ(driver({"schedule-prefill", "owner-1", profile, std::to_string(scheduled + 30)}).line, "null");
  const auto request = query(profiles(), "SELECT request_id FROM browser_prefill_request");
  ASSERT_EQ(request.size(), 1u);
  // The id is read while the request waits in the profile store; the row is gone once the frame
  // has been sent, as the count below shows.
  const std::string request_id = request[0][0].value_or("");

  const std::string body = body_of_next(host);
  EXPECT_GE(unix_now(), scheduled + 3);
  EXPECT_EQ(body, R"({"action":"PREFILL_TEMU_LOGIN","data":{"countryCode":"+86","password":"pw-秘密","phoneNumber":"13800138000"},"requestId":")" +
                      request_id + R"(","type":"query_request"})");
  EXPECT_EQ(query(profiles(), "SELECT count(*) FROM browser_prefill_request"), (std::vector<Row>{{"0"}}));
  // The log names the action and the id, but neither the phone number nor the password that the
  // frame carried.
  wait_for_log(line("INFO", "event=native_prefill_sent direction=desktop_to_plugin action=PREFILL_TEMU_LOGIN request_id=" +
                                request_id));

  // A reply to a pre-fill is logged on a line of its own kind, with filled and a code, and not as
  // an answer to a desktop question.
  ASSERT_TRUE(host.send_json({{"type", "query_result"}, {"requestId", request_id}, {"ok", true}, {"data", {{"filled", true}}}}));
  wait_for_log(line("INFO", "event=native_prefill_reply direction=plugin_to_desktop action=PREFILL_TEMU_LOGIN request_id=" +
                                request_id + " filled=true code=FILLED"));
  // The slot was taken: the same reply again is an unknown answer.
  ASSERT_TRUE(host.send_json({{"type", "query_result"}, {"requestId", request_id}, {"ok", true}, {"data", {{"filled", true}}}}));
  wait_for_log(line("WARN", "event=native_reply_rejected request_id=" + request_id + " reason=stale_or_mismatched_message"));
  close_and_expect_clean_end(host);
  expect_no_clear_secrets({managed_password});
}

TEST_F(OfficialSessionTest, UnansweredPrefillTimesOut) {
  auto host = open_session();
  ASSERT_EQ(driver({"schedule-prefill", "owner-1", profile, std::to_string(unix_now() + 30)}).line, "null");
  const auto frame = recv_json(host);
  ASSERT_EQ(frame["action"], "PREFILL_TEMU_LOGIN");
  const std::string request_id = frame["requestId"];
  // The host gives up after 15 s, within the 25 s that wait_for_log allows. Shortening that
  // deadline below the time limit would break this test.
  wait_for_log(line("WARN", "event=native_prefill_timeout request_id=" + request_id));
  // A reply that would have been accepted in time is turned down like an unknown one, because the
  // timeout has already given the request up.
  ASSERT_TRUE(host.send_json({{"type", "query_result"}, {"requestId", request_id}, {"ok", true}, {"data", {{"filled", true}}}}));
  wait_for_log(line("WARN", "event=native_reply_rejected request_id=" + request_id + " reason=stale_or_mismatched_message"));
  close_and_expect_clean_end(host);
}

}  // namespace
}  // namespace blackbox
