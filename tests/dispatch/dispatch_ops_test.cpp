/*
 * Exercises the desktop side of the dispatch tables: choosing a port, queuing a task, reading its
 * answer, cancelling it, moving it to another connection and scanning for results. The tests set
 * up rows, call an operation on the store and compare the returned value and the rows left behind.
 * Two kinds of task share one table: shop-context requests on dispatch ports, and cloud tasks on
 * plugin query ports, which carry a protected token and follow other rules for liveness and
 * cancellation. The host's own steps, delivery and storing the answer, are called directly where a
 * test needs them.
 */
#include <gtest/gtest.h>

#include <set>

#include "desktop_core/cloud_task_results.hpp"
#include "desktop_core/cloud_tasks.hpp"
#include "desktop_core/dispatch.hpp"
#include "desktop_core/secret.hpp"
#include "dispatch_rows.hpp"
#include "same_second.hpp"

namespace dispatch_test {
namespace {

using desktop_core::ConnectionSession;
using desktop_core::DispatchTaskKey;
using desktop_core::ErrorCode;
namespace dc = desktop_core;

const ConnectionSession account_session{"acc", "label", "sub", "shop", false, std::nullopt};
// Differs from account_session just in the desktop flag, which decides whether account ports or
// desktop ports are considered.
const ConnectionSession desktop_session{"acc", "label", "sub", "shop", true, std::nullopt};

// The doubled braces are fmt's escape for one brace. Both arguments go into the JSON unescaped, so
// they must not hold quotes or backslashes. The mall is one of the values a reroute later matches
// on.
std::string overview_payload(const std::string& profile = "p1", const std::string& mall = "m1") {
  return fmt::format(
      R"({{"type":"query_request","requestId":"t1","action":"SYNC_OVERVIEW","data":{{"subjectId":"sub","mallId":"{}"}},"overviewContext":{{"profileId":"{}"}}}})",
      mall, profile);
}

class TriggerTest : public DispatchFixture {};

TEST_F(TriggerTest, ConnectionChangesDropThePortAndCancelOnlyUnansweredTasks) {
  struct Case {
    const char* name;
    bool desktop_context;
    const char* change;
    bool port_dropped;
  };
  // A refresh or a new label keeps the port; a change of shop or subject, or of the desktop
  // context itself, drops it. The account counts for an account port but not for a desktop
  // context, so the same UPDATE gives opposite results.
  const Case cases[] = {
      {"last_seen only", false, "UPDATE desktop_connection SET last_seen=last_seen-1 WHERE id='{}'", false},
      {"label only", false, "UPDATE desktop_connection SET account_label='other' WHERE id='{}'", false},
      {"shop", false, "UPDATE desktop_connection SET shop_id='other' WHERE id='{}'", true},
      {"subject", true, "UPDATE desktop_connection SET subject_id='other' WHERE id='{}'", true},
      {"account of an account port", false, "UPDATE desktop_connection SET account_id='other' WHERE id='{}'", true},
      {"account of a desktop context", true, "UPDATE desktop_connection SET account_id='other' WHERE id='{}'",
       false},
      {"context added", false, "INSERT INTO desktop_dispatch_context(connection) VALUES('{}')", true},
      {"context removed", true, "DELETE FROM desktop_dispatch_context WHERE connection='{}'", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string open = fmt::format("open{}", n);
    // n goes up after the second name, so both connections of a case share a number and no case
    // meets the rows of an earlier one.
    const std::string done = fmt::format("done{}", n++);
    add_live_port({.id = open, .desktop = c.desktop_context});
    add_connection({.id = done, .desktop = c.desktop_context});
    add_task(open, "t", "{}");
    add_task(done, "t", "{}");
    // The done task has its answer before the change, so it must stay uncancelled whatever happens
    // to its connection.
    exec(fmt::format("UPDATE desktop_dispatch_task SET result='{{}}' WHERE connection='{}'", done));
    // The statement is chosen at run time, so fmt::runtime is needed; its {} takes the connection
    // id.
    exec(fmt::format(fmt::runtime(c.change), open));
    exec(fmt::format(fmt::runtime(c.change), done));
    EXPECT_EQ(count("desktop_dispatch_port", fmt::format("connection='{}'", open)), c.port_dropped ? 0 : 1);
    EXPECT_EQ(task_column("cancelled", open), c.port_dropped ? "1" : "0");
    EXPECT_EQ(task_column("cancelled", done), "0");
  }
}

TEST_F(TriggerTest, DeletingAConnectionKeepsItsPortAndTaskButNotItsProfile) {
  add_live_port({.id = "c1", .profile = "p1"});
  add_task("c1", "t", "{}");
  // A deleted connection is not treated as a changed one: the profile row goes with it, while port
  // and task stay.
  exec("DELETE FROM desktop_connection WHERE id='c1'");
  EXPECT_EQ(count("desktop_connection_profile"), 0);
  EXPECT_EQ(count("desktop_dispatch_port"), 1);
  EXPECT_EQ(task_column("cancelled", "c1"), "0");
}

TEST_F(TriggerTest, ReopeningKeepsOneOfEachTriggerAndDropsTheOldOne) {
  // Puts in a trigger under the old name, as an existing database may hold. The second open finds
  // the new triggers already there and must neither fail nor add copies.
  exec("CREATE TRIGGER desktop_dispatch_session_changed AFTER UPDATE ON desktop_connection BEGIN SELECT 1; END");
  ASSERT_TRUE(dc::open_state_database(store_.path).has_value());
  ASSERT_TRUE(dc::open_state_database(store_.path).has_value());
  EXPECT_EQ(count("sqlite_master", "type='trigger' AND name='desktop_dispatch_session_changed'"), 0);
  for (const char* name :
       {"desktop_dispatch_context_removed", "desktop_dispatch_context_added", "desktop_dispatch_target_changed"}) {
    EXPECT_EQ(count("sqlite_master", fmt::format("type='trigger' AND name='{}'", name)), 1) << name;
  }
}

class ShopContextTest : public DispatchFixture {};

TEST_F(ShopContextTest, QueuesTheRequestForTheOneMatchingPort) {
  add_live_port({.id = "c1", .profile = "p1"}, "SYNC_DAILY_SALES,READ_SHOP_CONTEXT");
  // Two clock readings bracket the call, since the deadline is the time of the call plus 30 s.
  const auto before = now();
  auto port = dc::request_shop_context(store_, account_session, "t1", "a1");
  const auto after = now();
  ASSERT_TRUE(port.has_value()) << port.error().debug();
  // The stored list is split at the commas and keeps its order; READ_SHOP_CONTEXT is found
  // although it does not come first.
  EXPECT_EQ(*port, (dc::DispatchPort{"c1", "acc", "sub", "shop", {"SYNC_DAILY_SALES", "READ_SHOP_CONTEXT"}, false,
                                     false, "p1"}));
  const auto deadline = scalar("SELECT deadline FROM desktop_dispatch_task");
  EXPECT_GE(deadline, before + 30);
  EXPECT_LE(deadline, after + 30);
  EXPECT_EQ(task_column("payload", "c1"),
            fmt::format(R"({{"taskId":"t1","attemptId":"a1","platform":1,"accountId":"acc","subjectId":"sub",)"
                        R"("shopId":"shop","action":"READ_SHOP_CONTEXT","deadline":{0},"leaseUntil":{0},"scope":{{}}}})",
                        deadline));
  // A shop-context request has no progress clock, unlike a cloud task, which gets one when queued.
  EXPECT_EQ(task_column("progress_at", "c1"), "<null>");
}

TEST_F(ShopContextTest, PortChoice) {
  struct Case {
    const char* name;
    std::vector<std::pair<ConnectionRow, std::string>> ports;  // row, capabilities
    std::vector<std::string> busy;
    ConnectionSession session;
    std::optional<std::string> chosen;  // none: StaleClaim
  };
  // A match must be the only one: two idle ports are ambiguous and give StaleClaim, the same as
  // none. For an account session a busy port drops out first, so c1 busy and c2 idle leaves c2.
  // The desktop flag must agree, but a desktop session does not need the port's account to be its
  // own.
  const std::vector<Case> cases = {
      {"two idle matches", {{{.id = "c1"}, "READ_SHOP_CONTEXT"}, {{.id = "c2"}, "READ_SHOP_CONTEXT"}}, {},
       account_session, std::nullopt},
      {"desktop session takes a desktop port of another account",
       {{{.id = "c1", .account = "other", .desktop = true}, "READ_SHOP_CONTEXT"}}, {}, desktop_session, "c1"},
      {"account session never takes a desktop port",
       {{{.id = "c1", .desktop = true}, "READ_SHOP_CONTEXT"}}, {}, account_session, std::nullopt},
      {"desktop session never takes an account port", {{{.id = "c1"}, "READ_SHOP_CONTEXT"}}, {}, desktop_session,
       std::nullopt},
      {"account session does not see a busy port beside an idle one",
       {{{.id = "c1"}, "READ_SHOP_CONTEXT"}, {{.id = "c2"}, "READ_SHOP_CONTEXT"}}, {"c1"}, account_session, "c2"},
      {"desktop session sees the busy port and gives up",
       {{{.id = "c1", .desktop = true}, "READ_SHOP_CONTEXT"}}, {"c1"}, desktop_session, std::nullopt},
      {"empty capabilities", {{{.id = "c1"}, ""}}, {}, account_session, std::nullopt},
      {"capability missing", {{{.id = "c1"}, "SYNC_DAILY_SALES,UPLOAD_PHOTOS"}}, {}, account_session, std::nullopt},
      {"other shop", {{{.id = "c1", .shop = "other"}, "READ_SHOP_CONTEXT"}}, {}, account_session, std::nullopt},
      {"seen 90 s ago", {{{.id = "c1", .seen_ago = 90}, "READ_SHOP_CONTEXT"}}, {}, account_session, "c1"},
      {"seen 91 s ago", {{{.id = "c1", .seen_ago = 91}, "READ_SHOP_CONTEXT"}}, {}, account_session, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Inserting and choosing must fall in the same second, or the row seen 90 s ago would count as
    // 91. reset_rows() makes the lambda repeatable, and the count is taken inside it, from the
    // same run as the result.
    const auto [port, queued] = test_support::same_second([&](std::int64_t) {
      reset_rows();
      for (const auto& [row, capabilities] : c.ports) add_live_port(row, capabilities);
      for (const auto& busy : c.busy) add_task(busy, "other-task", "{}");
      auto chosen = dc::request_shop_context(store_, c.session, "t1", "a1");
      return std::pair(std::move(chosen), count("desktop_dispatch_task", "task_id='t1'"));
    });
    if (c.chosen) {
      ASSERT_TRUE(port.has_value()) << port.error().debug();
      EXPECT_EQ(port->connection, *c.chosen);
      EXPECT_EQ(queued, 1);
    } else {
      ASSERT_FALSE(port.has_value());
      EXPECT_EQ(port.error(), ErrorCode::StaleClaim);
      EXPECT_EQ(queued, 0);
    }
  }
}

TEST_F(ShopContextTest, DesktopRequestCarriesTheAuthorization) {
  add_live_port({.id = "c1", .account = "other", .desktop = true});
  ASSERT_TRUE(dc::request_shop_context(store_, desktop_session, "t1", "a1").has_value());
  EXPECT_EQ(text("SELECT json_extract(payload,'$.authorization') FROM desktop_dispatch_task"), "desktop");
  // The row belongs to the requesting session's account, acc, although the port's connection is
  // registered under other.
  EXPECT_EQ(text("SELECT account_id FROM desktop_dispatch_task"), "acc");
}

TEST_F(ShopContextTest, EnqueueIsACompareAndSetAgainstTheListedPort) {
  // The connection named in the task is not used: the row goes to the port's connection, c1, as
  // the check of task_id near the end shows.
  const dc::DispatchTask task{"ignored", "t1", "a1", "{}", now() + 30};
  // Takes a fresh listing for each use; the loop below then changes a row, so the port it holds is
  // out of date by the time it queues.
  const auto listed_port = [&] {
    reset_rows();
    add_live_port({.id = "c1", .profile = "p1"});
    auto ports = dc::list_dispatch_ports(store_, "acc", false);
    EXPECT_TRUE(ports.has_value() && ports->size() == 1);
    return ports && !ports->empty() ? ports->front() : dc::DispatchPort{};
  };
  struct Case {
    const char* name;
    std::string change;
  };
  // Each change breaks something that was true when the port was listed. Queuing must notice it by
  // itself, because another process can change the rows between the listing and the insert.
  const Case cases[] = {
      {"capabilities changed", "UPDATE desktop_dispatch_port SET capabilities='READ_SHOP_CONTEXT,UPLOAD_PHOTOS'"},
      {"profile changed", "UPDATE desktop_connection_profile SET profile_id='p2'"},
      {"profile removed", "DELETE FROM desktop_connection_profile"},
      {"went stale", "UPDATE desktop_connection SET last_seen=last_seen-91"},
      {"became a desktop context", "INSERT INTO desktop_dispatch_context(connection) VALUES('c1')"},
      {"connection busy", "INSERT INTO desktop_dispatch_task(connection,account_id,task_id,attempt_id,deadline,payload) "
                          "VALUES('c1','acc','x','a',strftime('%s','now')+60,'{}')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto port = listed_port();
    exec(c.change);
    auto queued = dc::enqueue_dispatch_task(store_, port, task, "acc");
    ASSERT_FALSE(queued.has_value());
    EXPECT_EQ(queued.error(), ErrorCode::StaleClaim);
    EXPECT_EQ(count("desktop_dispatch_task", "task_id='t1'"), 0);
  }
  const auto port = listed_port();
  auto past = task;
  past.deadline = now();
  // A deadline equal to now has already passed. An empty account and one that differs from the
  // port's are refused as well; the accepted call after them shows that port and task were
  // otherwise fine.
  EXPECT_EQ(dc::enqueue_dispatch_task(store_, port, past, "acc").error(), ErrorCode::StaleClaim);
  EXPECT_EQ(dc::enqueue_dispatch_task(store_, port, task, "").error(), ErrorCode::StaleClaim);
  EXPECT_EQ(dc::enqueue_dispatch_task(store_, port, task, "other").error(), ErrorCode::StaleClaim);
  ASSERT_TRUE(dc::enqueue_dispatch_task(store_, port, task, "acc").has_value());
  EXPECT_EQ(task_column("task_id", "c1"), "t1");
  // A second queueing for a connection that holds a row, even a cancelled one, inserts nothing.
  auto again = task;
  again.task_id = "t2";
  exec("UPDATE desktop_dispatch_task SET cancelled=1");
  EXPECT_EQ(dc::enqueue_dispatch_task(store_, port, again, "acc").error(), ErrorCode::StaleClaim);
}

TEST_F(ShopContextTest, ReadingTheAnswer) {
  const DispatchTaskKey key{"c1", "t1", "a1"};
  const auto queue = [&] {
    reset_rows();
    add_live_port({.id = "c1"});
    ASSERT_TRUE(dc::request_shop_context(store_, account_session, "t1", "a1").has_value());
  };
  queue();
  // No answer yet is a success holding an empty optional, so a caller can go on polling;
  // StaleClaim means that waiting is pointless.
  auto unanswered = dc::read_shop_context_result(store_, key);
  ASSERT_TRUE(unanswered.has_value());
  EXPECT_FALSE(unanswered->has_value());

  // The two spaces after the closing brace are part of the test: trailing white space is accepted,
  // while other text after the object is refused below.
  const std::string answer =
      R"(UPDATE desktop_dispatch_task SET result='{"accountId":"acc","accountLabel":"L","subjectId":"sub","shopId":"shop","profileId":"p9"}  ')";
  exec(answer);
  auto answered = dc::read_shop_context_result(store_, key);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(*answered, (ConnectionSession{"acc", "L", "sub", "shop", false, "p9"}));

  struct Case {
    const char* name;
    std::string change;
  };
  // Each case starts from a readable answer and spoils it. A result counts just while shop,
  // account, deadline, liveness and cancellation still fit, and the object must hold the required
  // keys, with no key repeated and no unknown one.
  const Case cases[] = {
      {"shop changed", "UPDATE desktop_connection SET shop_id='other'"},
      {"deadline reached", "UPDATE desktop_dispatch_task SET deadline=strftime('%s','now')"},
      {"connection stale", "UPDATE desktop_connection SET last_seen=last_seen-91"},
      {"connection gone", "DELETE FROM desktop_connection"},
      {"task of another account", "UPDATE desktop_dispatch_task SET account_id='other'"},
      {"cancelled", "UPDATE desktop_dispatch_task SET cancelled=1"},
      {"answer unreadable", R"(UPDATE desktop_dispatch_task SET result='{"accountId":"acc"}')"},
      {"answer with an extra key",
       R"(UPDATE desktop_dispatch_task SET result='{"accountId":"a","accountLabel":"b","subjectId":"c","shopId":"d","x":1}')"},
      {"answer naming a key twice",
       R"(UPDATE desktop_dispatch_task SET result='{"accountId":"a","accountId":"a","accountLabel":"b","subjectId":"c","shopId":"d"}')"},
      {"answer followed by text",
       R"(UPDATE desktop_dispatch_task SET result='{"accountId":"a","accountLabel":"b","subjectId":"c","shopId":"d"} x')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queue();
    exec(answer);
    exec(c.change);
    auto read = dc::read_shop_context_result(store_, key);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), ErrorCode::StaleClaim);
  }
}

class PluginTaskTest : public DispatchFixture {
 protected:
  dc::DispatchTask task(std::string payload, std::string connection = "q1") {
    return {std::move(connection), "t1", "a1", std::move(payload), now() + 600};
  }
};

TEST_F(PluginTaskTest, StoresTheTokenOnlyProtected) {
  add_plugin_port("q1", "p1", 1);
  const auto before = now();
  ASSERT_TRUE(dc::enqueue_plugin_dispatch_task(store_, "p1", "acc", task(overview_payload()), "secret-token"));
  // Queuing starts the progress clock that the stall check of a reroute later reads.
  EXPECT_GE(scalar("SELECT progress_at FROM desktop_dispatch_task"), before);
  const auto payload = dc::json::parse(task_column("payload", "q1"));
  ASSERT_TRUE(payload.has_value());
  // The plain text must not appear anywhere in the stored JSON; the token is there as a byte array
  // that DPAPI can open again for the same Windows user.
  EXPECT_EQ(task_column("payload", "q1").find("secret-token"), std::string::npos);
  const auto blob = (*payload)["protectedToken"].get<std::vector<std::uint8_t>>();
  EXPECT_EQ(dc::unprotect_with_dpapi(blob).value_or(""), "secret-token");
  EXPECT_EQ((*payload)["overviewContext"]["profileId"], "p1");
}

TEST_F(PluginTaskTest, RefusesEveryUnsafeOrMalformedCredentialAndWritesNothing) {
  add_plugin_port("q1", "p1", 1);
  const std::string compliance =
      R"({"type":"query_request","requestId":"t1","action":"UPLOAD_COMPLIANCE","data":{"subjectId":"s","mallId":"m"}})";
  struct Case {
    const char* name;
    std::string payload;
    std::string token;
    ErrorCode error;
  };
  // Parsing comes first: the unreadable payload gives StaleClaim even with an empty token. After
  // that the payload must be an object with an object as data, an action that may carry a
  // credential, no token inside data, and a token that is not empty.
  const Case cases[] = {
      {"token inside data",
       R"({"type":"query_request","action":"UPLOAD_COMPLIANCE","data":{"mallId":"m","token":"x"}})", "tok",
       ErrorCode::ComplianceCredential},
      {"empty token", compliance, "", ErrorCode::ComplianceCredential},
      {"other action", R"({"type":"query_request","action":"CHECK_TEMU_LOGIN","data":{}})", "tok",
       ErrorCode::ComplianceCredential},
      {"action not a string", R"({"action":1,"data":{}})", "tok", ErrorCode::ComplianceCredential},
      {"data not an object", R"({"action":"SYNC_OVERVIEW","data":[]})", "tok", ErrorCode::ComplianceCredential},
      {"data missing", R"({"action":"SYNC_OVERVIEW"})", "tok", ErrorCode::ComplianceCredential},
      {"payload not an object", R"(["SYNC_OVERVIEW"])", "tok", ErrorCode::ComplianceCredential},
      {"payload not JSON, before the token is looked at", "{", "", ErrorCode::StaleClaim},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto queued = dc::enqueue_plugin_dispatch_task(store_, "p1", "acc", task(c.payload), c.token);
    ASSERT_FALSE(queued.has_value());
    EXPECT_EQ(queued.error(), c.error);
    EXPECT_EQ(count("desktop_dispatch_task"), 0);
  }
  // The payload of the empty-token case now passes with a token, so the port was usable during the
  // refusals above.
  ASSERT_TRUE(dc::enqueue_plugin_dispatch_task(store_, "p1", "acc", task(compliance), "tok"));
}

TEST_F(PluginTaskTest, NeedsTheProfilesOneLivePortAndAnIdleConnection) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::string, std::int64_t>> ports;  // connection, profile, seen ago
    bool queued;
  };
  // Liveness here is an age from 0 to 15 s, both included, so 16 and -1 both fail. Exactly one
  // such port may serve the profile: ages 1 and 20 leave one, ages 1 and 1 leave two.
  const Case cases[] = {
      {"one live port", {{"q1", "p1", 15}}, true},
      {"port 16 s old", {{"q1", "p1", 16}}, false},
      {"port seen in the future", {{"q1", "p1", -1}}, false},
      {"two live ports", {{"q1", "p1", 1}, {"q2", "p1", 1}}, false},
      {"a dead second port does not count", {{"q1", "p1", 1}, {"q2", "p1", 20}}, true},
      {"port of another profile", {{"q1", "p2", 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The work has to stay within one second, or an age of 15 would become 16 between the insert
    // and the check.
    const auto queued = test_support::same_second([&](std::int64_t) {
      exec("DELETE FROM desktop_dispatch_task; DELETE FROM desktop_plugin_query_port");
      for (const auto& [connection, profile, ago] : c.ports) add_plugin_port(connection, profile, ago);
      return dc::enqueue_plugin_dispatch_task(store_, "p1", "acc", task(overview_payload()), "tok");
    });
    EXPECT_EQ(queued.has_value(), c.queued);
    if (!c.queued) {
      EXPECT_EQ(queued.error(), ErrorCode::StaleClaim);
    }
  }
  exec("DELETE FROM desktop_dispatch_task; DELETE FROM desktop_plugin_query_port");
  add_plugin_port("q1", "p1", 1);
  ASSERT_TRUE(dc::enqueue_plugin_dispatch_task(store_, "p1", "acc", task(overview_payload()), "tok"));
  // The port is still live and the task id is new, so the refusal comes from the row the
  // connection already holds.
  auto second = task(overview_payload());
  second.task_id = "t2";
  EXPECT_EQ(dc::enqueue_plugin_dispatch_task(store_, "p1", "acc", second, "tok").error(), ErrorCode::StaleClaim);
  exec("DELETE FROM desktop_dispatch_task");
  auto expired = task(overview_payload());
  expired.deadline = now();
  EXPECT_EQ(dc::enqueue_plugin_dispatch_task(store_, "p1", "acc", expired, "tok").error(), ErrorCode::StaleClaim);
}

TEST_F(PluginTaskTest, CancellingStripsTheTokenAndDeletingRemovesTheRow) {
  for (const char* connection : {"q1", "q2", "q3"}) {
    // Each connection gets a profile of its own, because two live ports of one profile would make
    // the queuing fail.
    add_plugin_port(connection, std::string("p-") + connection, 1);
    ASSERT_TRUE(dc::enqueue_plugin_dispatch_task(store_, std::string("p-") + connection, "acc",
                                                 task(overview_payload(), connection), "tok"));
  }
  exec("UPDATE desktop_dispatch_task SET result='{}' WHERE connection='q3'");
  // Cancelling takes the credential out of the row and leaves the rest of the payload readable.
  ASSERT_TRUE(dc::cancel_dispatch_task(store_, {"q1", "t1", "a1"}, dc::CancelForm::MarkCancelled));
  EXPECT_EQ(task_column("cancelled", "q1"), "1");
  // json_type gives SQL NULL for a path that does not exist, so <null> means the key itself is
  // gone.
  EXPECT_EQ(task_column("json_type(payload,'$.protectedToken')", "q1"), "<null>");
  EXPECT_EQ(task_column("json_type(payload,'$.overviewContext')", "q1"), "object");
  // The key names the row: another attempt is left alone, and a missing row is no error.
  ASSERT_TRUE(dc::cancel_dispatch_task(store_, {"q2", "t1", "other"}, dc::CancelForm::Delete));
  ASSERT_TRUE(dc::cancel_dispatch_task(store_, {"gone", "t1", "a1"}, dc::CancelForm::Delete));
  EXPECT_EQ(count("desktop_dispatch_task"), 3);

  // Reaches tasks without an answer: q2 is cancelled and stripped, while q3, already answered,
  // stays as it was, token included.
  ASSERT_TRUE(dc::cancel_unfinished_dispatch_tasks(store_));
  EXPECT_EQ(task_column("cancelled", "q2"), "1");
  EXPECT_EQ(task_column("json_type(payload,'$.protectedToken')", "q2"), "<null>");
  EXPECT_EQ(task_column("cancelled", "q3"), "0");
  EXPECT_EQ(task_column("json_type(payload,'$.protectedToken')", "q3"), "array");

  ASSERT_TRUE(dc::cancel_dispatch_task(store_, {"q3", "t1", "a1"}, dc::CancelForm::Delete));
  EXPECT_EQ(count("desktop_dispatch_task", "connection='q3'"), 0);
}

// What a cloud task's row goes through when the desktop stops, cancels or
// restarts while the extension works on it; the host's side is played by
// its own operations.
class LeftoverTest : public PluginTaskTest {
 protected:
  static constexpr std::string_view upload_payload =
      R"({"type":"query_request","requestId":"t1","action":"UPLOAD_COMPLIANCE","data":{"subjectId":"sub","mallId":"m1"}})";
  // The two actions are answered with different data: an overview reports a status for each of
  // four modules, an upload a count. The id t1 matches the task that task() builds.
  static dc::json::Value answer(bool overview) {
    const dc::json::Value done{{"status", "SUCCESS"}};
    dc::json::Value data = overview ? dc::json::Value{{"modules",
                                                       {{"SALE_BASE", done}, {"SALES_TREND", done}, {"ACTIVITY", done},
                                                        {"ADS", done}}}}
                                    : dc::json::Value{{"submittedCount", 3}};
    return {{"type", "query_result"}, {"requestId", "t1"}, {"ok", true}, {"data", std::move(data)}};
  }
  // Queues t1 on the live port `connection` of its own profile; the host
  // hands it to the extension and stores the extension's answer on request.
  void queue(const std::string& connection, std::string_view payload, bool deliver, bool answered,
             std::string attempt = "a1") {
    // The port is added once per connection, so a test can queue again on the same one.
    if (count("desktop_plugin_query_port", "connection=" + sql_text(connection)) == 0)
      add_plugin_port(connection, "p-" + connection, 0);
    auto queued = task(std::string(payload), connection);
    queued.attempt_id = std::move(attempt);
    ASSERT_TRUE(dc::enqueue_plugin_dispatch_task(store_, "p-" + connection, "acc", queued, "tok"));
    // Taking the delivery marks the row as handed out, which the answer below depends on: storing
    // one for a task still at delivered=0 finds no open task.
    if (deliver) {
      auto message = dc::next_dispatch_delivery(store_.path, connection);
      ASSERT_TRUE(message && *message) << connection;
    }
    if (answered) {
      auto stored = dc::store_dispatch_result(store_.path, connection, answer(payload == overview_payload()));
      ASSERT_TRUE(stored && *stored) << connection;
    }
  }
};

TEST_F(LeftoverTest, AStartKeepsTheCloudTasksAtTheExtensionOpenAndCancelsTheRest) {
  // The four cloud tasks stand at different points when the program starts again: queued, handed
  // out with each of the two actions, and answered.
  queue("queued", overview_payload(), false, false);
  queue("overview", overview_payload(), true, false);
  queue("upload", upload_payload, true, false);
  queue("answered", upload_payload, true, true);
  add_live_port({.id = "probe"});
  add_task("probe", "probe", R"({"taskId":"probe","attemptId":"a1","action":"READ_SHOP_CONTEXT"})");
  ASSERT_TRUE(dc::mark_dispatch_delivered(store_.path, "probe").value_or(std::nullopt));

  ASSERT_TRUE(dc::cancel_dispatch_tasks_at_start(store_));
  // Not handed out yet, so the extension is not working on it: it is cancelled and its token
  // removed.
  EXPECT_EQ(task_column("cancelled", "queued"), "1");
  EXPECT_EQ(task_column("json_type(payload,'$.protectedToken')", "queued"), "<null>");
  for (const char* open : {"overview", "upload", "answered"}) EXPECT_EQ(task_column("cancelled", open), "0") << open;
  // An overview at the extension may be handed out again after a stall, on a
  // new port of its profile: it keeps the token it was queued with.
  const auto kept = dc::json::parse(task_column("payload", "overview"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(dc::decrypt_protected_token((*kept)["protectedToken"]).value_or(""), "tok");
  // The upload stays open as well but loses its token: unlike an overview, it is not rerouted, so
  // the token is not needed for a second hand-over.
  EXPECT_EQ(task_column("json_type(payload,'$.protectedToken')", "upload"), "<null>");
  // The probe that waited for the shop context died with the program; the
  // host's delivery loop still finds the row and tells the extension.
  EXPECT_EQ(task_column("cancelled", "probe"), "1");
  EXPECT_TRUE(dc::connection_has_dispatch_task(store_, "probe").value_or(false));
  const auto announced = dc::mark_dispatch_delivered(store_.path, "probe").value_or(std::nullopt);
  ASSERT_TRUE(announced.has_value());
  EXPECT_TRUE(announced->cancelled);

  // The next pass heartbeats the open tasks; none goes to the extension
  // again, and each answer is stored once.
  auto scanned = dc::scan_dispatch_results(store_, "acc");
  ASSERT_TRUE(scanned.has_value());
  // The set takes the rows without a result. queued and probe are missing because they are
  // cancelled, answered because it has one.
  std::set<std::string> running;
  for (const auto& row : *scanned)
    if (!row.result) running.insert(row.connection);
  EXPECT_EQ(running, (std::set<std::string>{"overview", "upload"}));
  for (const char* open : {"overview", "upload"}) {
    const auto again = dc::next_dispatch_delivery(store_.path, open);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again) << open;
    const bool overview = std::string_view(open) == "overview";
    // Storing returns the action of the task it closed, and nothing the second time, so a repeated
    // answer cannot replace the first.
    const auto stored = dc::store_dispatch_result(store_.path, open, answer(overview));
    EXPECT_EQ(stored.value_or(std::nullopt), std::optional<std::string>(overview ? "SYNC_OVERVIEW" : "UPLOAD_COMPLIANCE"));
    const auto twice = dc::store_dispatch_result(store_.path, open, answer(overview));
    ASSERT_TRUE(twice.has_value());
    EXPECT_FALSE(*twice) << open;
  }
}

TEST_F(LeftoverTest, ATaskCancelledWithoutAResultLeavesItsConnectionFreeForTheNextOffer) {
  enum class Cancel { None, LeaseRefused, Everything, AtStart };
  struct Case {
    const char* name;
    bool delivered;
    bool answered;
    Cancel cancel;
    bool busy;
  };
  // busy tells whether the connection still refuses a new task. A cancelled row without a result
  // frees it; a row with a result keeps it even when cancelled, because the result has to be
  // forwarded. At a start the hand-over decides: the same AtStart frees a queued task's connection
  // and keeps a delivered one's.
  const Case cases[] = {
      {"queued", false, false, Cancel::None, true},
      {"at the extension", true, false, Cancel::None, true},
      {"lease refused", true, false, Cancel::LeaseRefused, false},
      {"signed out, paired or forgotten", true, false, Cancel::Everything, false},
      {"restart before the hand-over", false, false, Cancel::AtStart, false},
      {"restart while at the extension", true, false, Cancel::AtStart, true},
      {"answered, then the lease refused", true, true, Cancel::LeaseRefused, true},
      {"answered, then signed out", true, true, Cancel::Everything, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_rows();
    queue("q1", upload_payload, c.delivered, c.answered);
    switch (c.cancel) {
      case Cancel::None: break;
      case Cancel::LeaseRefused:
        ASSERT_TRUE(dc::cancel_dispatch_task(store_, {"q1", "t1", "a1"}, dc::CancelForm::MarkCancelled));
        break;
      case Cancel::Everything: ASSERT_TRUE(dc::cancel_unfinished_dispatch_tasks(store_)); break;
      case Cancel::AtStart: ASSERT_TRUE(dc::cancel_dispatch_tasks_at_start(store_)); break;
    }
    // The fallback is the opposite of what is expected, so a database error fails the check too.
    EXPECT_EQ(dc::connection_has_dispatch_task(store_, "q1").value_or(!c.busy), c.busy);
    // The cloud offers the task anew, as a new attempt.
    auto again = task(std::string(upload_payload));
    // The task id stays the same, so the attempt is what tells the new offer from the old row.
    again.attempt_id = "a2";
    const auto queued = dc::enqueue_plugin_dispatch_task(store_, "p-q1", "acc", again, "tok");
    EXPECT_EQ(queued.has_value(), !c.busy);
    if (c.answered) {
      EXPECT_EQ(text("SELECT attempt_id || ' ' || (result IS NOT NULL) FROM desktop_dispatch_task"), "a1 1")
          << "the result is still to be forwarded";
    }
    if (!queued) continue;
    // The old hand-over's late answer finds no open task: the new attempt
    // has not reached the extension.
    const auto late = dc::store_dispatch_result(store_.path, "q1", answer(false));
    ASSERT_TRUE(late.has_value());
    EXPECT_FALSE(*late);
    // Reads as attempt a2, cancelled 0, result null 1: the new row has taken the old one's place
    // and the late answer has not touched it.
    EXPECT_EQ(text("SELECT attempt_id || ' ' || cancelled || ' ' || (result IS NULL) FROM desktop_dispatch_task"),
              "a2 0 1");
  }
}

class RerouteTest : public PluginTaskTest {};

TEST_F(RerouteTest, MovesFromADeadPortOrHandsOutAgainAfterAStall) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::string, std::int64_t>> ports;
    std::string task_on;
    int delivered;
    std::int64_t progress_ago;
    bool changed;
  };
  // Two causes give a change. A dead port does it when the profile has exactly one live port left,
  // the new one; a stall does it at 60 s without progress, counted after delivery, so 120 s at
  // delivered=0 changes nothing.
  const Case cases[] = {
      {"old port 16 s, new port 1 s", {{"old", "p1", 16}, {"new", "p1", 1}}, "old", 1, 0, true},
      {"old port still live: two live ports", {{"old", "p1", 2}, {"new", "p1", 1}}, "old", 1, 0, false},
      {"stalled exactly 60 s on its own port", {{"new", "p1", 1}}, "new", 1, 60, true},
      {"59 s without progress is not a stall", {{"new", "p1", 1}}, "new", 1, 59, false},
      {"not yet delivered is not a stall", {{"new", "p1", 1}}, "new", 0, 120, false},
      {"new port of another profile", {{"old", "p1", 16}, {"new", "p2", 1}}, "old", 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto moved = test_support::same_second([&](std::int64_t t) {
      exec("DELETE FROM desktop_dispatch_task; DELETE FROM desktop_plugin_query_port");
      for (const auto& [connection, profile, ago] : c.ports) add_plugin_port(connection, profile, ago);
      add_task(c.task_on, "t1", overview_payload(), 600);
      // progress_at is derived from the second given to the lambda: with t = 1000 and 60 s ago it
      // is 940. Reading another clock here could shift the 59 and 60 s cases by one.
      exec(fmt::format("UPDATE desktop_dispatch_task SET delivered={}, progress_at={}", c.delivered,
                       t - c.progress_ago));
      return dc::reroute_sync_overview(store_, "new", "acc", "sub", "m1", "p1");
    });
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(*moved, c.changed);
    // A change also sets delivered back to 0, so the normal delivery hands the task out once more,
    // even on the same connection.
    EXPECT_EQ(text("SELECT connection || '/' || delivered FROM desktop_dispatch_task"),
              c.changed ? "new/0" : fmt::format("{}/{}", c.task_on, c.delivered));
  }
}

TEST_F(RerouteTest, LeavesFinishedCancelledOtherAndBlockedTasksAlone) {
  // The old port is dead and the new one live: without the change made by a case the task would
  // move, so each refusal is due to that change.
  add_plugin_port("old", "p1", 16);
  add_plugin_port("new", "p1", 1);
  struct Case {
    const char* name;
    std::string change;
  };
  const Case cases[] = {
      {"answered", "UPDATE desktop_dispatch_task SET result='{}' WHERE connection='old'"},
      {"cancelled", "UPDATE desktop_dispatch_task SET cancelled=1 WHERE connection='old'"},
      {"expired", "UPDATE desktop_dispatch_task SET deadline=strftime('%s','now') WHERE connection='old'"},
      {"another mall", "UPDATE desktop_dispatch_task SET payload=json_set(payload,'$.data.mallId','m2')"},
      {"another account", "UPDATE desktop_dispatch_task SET account_id='other'"},
      {"compliance task", "UPDATE desktop_dispatch_task SET payload=json_set(payload,'$.action','UPLOAD_COMPLIANCE')"},
      {"new connection busy",
       "INSERT INTO desktop_dispatch_task(connection,account_id,task_id,attempt_id,deadline,payload) "
       "VALUES('new','acc','x','a',strftime('%s','now')+60,'{}')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM desktop_dispatch_task");
    add_task("old", "t1", overview_payload(), 600);
    exec(c.change);
    auto moved = dc::reroute_sync_overview(store_, "new", "acc", "sub", "m1", "p1");
    ASSERT_TRUE(moved.has_value());
    EXPECT_FALSE(*moved);
    // The row has to be found where it was; a refused move must leave it on the old connection.
    EXPECT_EQ(count("desktop_dispatch_task", "connection='old' AND task_id='t1'"), 1);
  }
}

class ScanTest : public PluginTaskTest {};

TEST_F(ScanTest, ListsResultsAndRunningTasksButNeverShopContextRequests) {
  add_live_port({.id = "probe"});
  add_task("probe", "probe-task", R"({"action":"READ_SHOP_CONTEXT"})");
  // There is just one row so far, so the UPDATE without WHERE answers the probe's task and no
  // other.
  exec("UPDATE desktop_dispatch_task SET result='{}'");
  add_plugin_port("q-live", "p1", 1);
  add_task("q-live", "running", R"({"type":"query_request","action":"UPLOAD_COMPLIANCE"})");
  // q-dead gets no port, so its running upload is left out. q-overview has none either and is
  // still listed, since an overview can move to another port. q-done has no port and is listed for
  // its result.
  add_task("q-dead", "lost", R"({"type":"query_request","action":"UPLOAD_COMPLIANCE"})");
  add_task("q-done", "done", R"({"type":"query_request","action":"UPLOAD_COMPLIANCE"})");
  exec("UPDATE desktop_dispatch_task SET result='{\"status\":\"FAILED\"}' WHERE connection='q-done'");
  add_task("q-overview", "overview", overview_payload());
  add_task("q-other", "other-account", overview_payload(), 30, "other");
  add_task("q-cancelled", "cancelled", overview_payload());
  exec("UPDATE desktop_dispatch_task SET cancelled=1 WHERE connection='q-cancelled'");

  auto scanned = dc::scan_dispatch_results(store_, "acc");
  ASSERT_TRUE(scanned.has_value());
  std::set<std::string> ids;
  for (const auto& row : *scanned) ids.insert(row.task_id);
  EXPECT_EQ(ids, (std::set<std::string>{"running", "done", "overview"}));
}

TEST_F(ScanTest, ReplacingAResultIsACompareAndSetOnTheScannedText) {
  add_task("q1", "t1", overview_payload());
  exec("UPDATE desktop_dispatch_task SET result='{\"raw\":1}'");
  auto scanned = dc::scan_dispatch_results(store_, "acc");
  ASSERT_TRUE(scanned.has_value());
  ASSERT_EQ(scanned->size(), 1u);
  const auto row = scanned->front();
  ASSERT_EQ(row.result, std::optional<std::string>(R"({"raw":1})"));

  // Without a scanned result there is nothing to compare against, so the replacement is refused.
  auto none = row;
  none.result.reset();
  EXPECT_EQ(dc::replace_dispatch_result(store_, none, {{"b", 2}, {"a", 1}}).error(), ErrorCode::StaleClaim);
  exec("UPDATE desktop_dispatch_task SET result='{\"raw\":2}'");
  EXPECT_EQ(dc::replace_dispatch_result(store_, row, {{"b", 2}, {"a", 1}}).error(), ErrorCode::StaleClaim);
  // The comparison is on the text: once the old text is back, the same scanned row is accepted.
  // The new result is written with sorted keys.
  exec("UPDATE desktop_dispatch_task SET result='{\"raw\":1}'");
  ASSERT_TRUE(dc::replace_dispatch_result(store_, row, {{"b", 2}, {"a", 1}}));
  EXPECT_EQ(task_column("result", "q1"), R"({"a":1,"b":2})");
}

TEST_F(ScanTest, WorkPendingOnlyForOpenTasksAndResultsStillToForward) {
  struct Case {
    const char* name;
    std::string payload;
    std::string change;
    bool pending;
  };
  // Two things count as pending: a task neither cancelled, expired nor answered, and a result
  // still to be forwarded. A shop-context answer is not forwarded, but an answered row without an
  // action is treated like a cloud task.
  const Case cases[] = {
      {"open task", overview_payload(), "", true},
      {"cancelled and unanswered", overview_payload(), "UPDATE desktop_dispatch_task SET cancelled=1", false},
      {"expired", overview_payload(), "UPDATE desktop_dispatch_task SET deadline=strftime('%s','now')", false},
      {"answered shop-context request", R"({"action":"READ_SHOP_CONTEXT"})",
       "UPDATE desktop_dispatch_task SET result='{}'", false},
      {"answered cloud task, even cancelled", overview_payload(),
       "UPDATE desktop_dispatch_task SET result='{}', cancelled=1", true},
      {"answered row without an action", "{}", "UPDATE desktop_dispatch_task SET result='{}'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM desktop_dispatch_task");
    add_task("q1", "t1", c.payload);
    if (!c.change.empty()) exec(c.change);
    auto pending = dc::dispatch_work_pending(store_);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(*pending, c.pending);
  }
}

TEST_F(ScanTest, ConnectionHasTaskCountsEveryRowUntilItExpires) {
  EXPECT_FALSE(*dc::connection_has_dispatch_task(store_, "q1"));
  add_task("q1", "t1", "{}");
  exec("UPDATE desktop_dispatch_task SET cancelled=1, result='{}'");
  EXPECT_TRUE(*dc::connection_has_dispatch_task(store_, "q1"));
  EXPECT_FALSE(*dc::connection_has_dispatch_task(store_, "q2"));
  // A deadline equal to now is expired, and asking about the connection also removes the expired
  // row, as the count shows.
  exec("UPDATE desktop_dispatch_task SET deadline=strftime('%s','now')");
  EXPECT_FALSE(*dc::connection_has_dispatch_task(store_, "q1"));
  EXPECT_EQ(count("desktop_dispatch_task"), 0);
}

TEST_F(ScanTest, DatabaseFailuresAreReportedAsDatabase) {
  // SQLite does not create missing folders, so opening this store fails before a query can run.
  const dc::StateStore missing{home_.root() / "no-such-folder" / "state.sqlite3"};
  EXPECT_EQ(dc::dispatch_work_pending(missing).error(), ErrorCode::Database);
  EXPECT_EQ(dc::list_dispatch_ports(missing, "acc", false).error(), ErrorCode::Database);
  EXPECT_EQ(dc::cancel_unfinished_dispatch_tasks(missing).error(), ErrorCode::Database);
  EXPECT_EQ(dc::request_shop_context(missing, account_session, "t", "a").error(), ErrorCode::Database);
}

}  // namespace
}  // namespace dispatch_test
