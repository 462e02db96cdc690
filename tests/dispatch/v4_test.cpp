/*
 * Checks the version 4 messages by which an extension registers a port, reports progress and
 * delivers results. A session must be stored before a port is accepted, and a task must be marked
 * delivered before progress or a result counts, so the tests set up rows in that order and then
 * send messages as connection c1. Replies carry nothing but ok, so the reason for a refusal is
 * shown by the port row, the task columns or the delivery handle's active flag. The shapes of
 * stored results are tested apart from the database, on parsed messages alone.
 */
#include <gtest/gtest.h>

#include "desktop_core/connection.hpp"
#include "desktop_core/dispatch.hpp"
#include "dispatch_rows.hpp"
#include "native_host/v4.hpp"

namespace dispatch_test {
namespace {

using desktop_core::ConnectionSession;
using desktop_core::json::Value;
namespace dc = desktop_core;
namespace nh = native_host;

// The fields are account, label, subject, shop, the desktop dispatch flag and the profile, in that
// order.
const ConnectionSession shop_session{"acc", "label", "sub", "shop", false, std::nullopt};

class DispatchFamilyTest : public RunningDesktopFixture {
 protected:
  // Sends one message as connection c1 and returns its "ok"; every reply
  // must be the bare acknowledgement.
  bool send_value(const Value& message) {
    const Value reply = nh::handle_dispatch_message(store_.path, "c1", message, delivery_);
    EXPECT_EQ(reply.size(), 3u) << reply.dump();
    EXPECT_EQ(reply.value("type", ""), "dispatch_ack");
    EXPECT_EQ(reply.value("version", 0), 4);
    return reply.value("ok", false);
  }
  bool send(std::string_view text) { return send_value(Value::parse(text)); }
  // Writes the session through the library instead of sending a message, so these tests do not
  // depend on the version 2 route.
  void session(const ConnectionSession& session) {
    ASSERT_TRUE(dc::upsert_connection(store_.path, "c1", session).has_value());
  }
  std::string port() {
    return count("desktop_dispatch_port") ? text("SELECT capabilities FROM desktop_dispatch_port") : "<none>";
  }
  // A delivered task row of c1, as the delivery loop leaves it.
  void delivered_task(const std::string& payload) {
    add_task("c1", "t1", payload);
    exec("UPDATE desktop_dispatch_task SET delivered=1");
  }

  // Shared by the sends of one test, so its active flag carries over from message to message;
  // GoogleTest builds a new fixture for each test.
  nh::DeliveryHandle delivery_;
};

// A port is either an account port or a desktop port. Only the exact text "desktop" asks for the
// second kind, so "Desktop" is read as an account port. The kind has to match the session: a
// desktop port needs the desktop flag, an account port needs an account and no such flag. The shop
// must not be empty.
TEST_F(DispatchFamilyTest, DispatchReadyRegistersThePort) {
  struct Case {
    const char* name;
    ConnectionSession session;
    std::string message;
    bool ok;
    std::string port;
  };
  const auto desktop = ConnectionSession{"", "", "sub", "shop", true, std::nullopt};
  // Left without its closing bracket on purpose, so one case can close the list at four names and
  // the next can append a fifth.
  const auto all_four = R"(["READ_SHOP_CONTEXT","SYNC_DAILY_SALES","UPLOAD_COMPLIANCE","UPLOAD_PHOTOS")";
  // Names are stored joined by commas. A name that itself contains a comma would look like two
  // after storing, and it is refused because it equals no known name. The limit counts entries,
  // not distinct names: five are refused even though the fifth repeats the first, while a pair of
  // equal names is kept as it is.
  const std::vector<Case> cases = {
      {"four names", shop_session, fmt::format(R"({{"capabilities":{}]}})", all_four), true,
       "READ_SHOP_CONTEXT,SYNC_DAILY_SALES,UPLOAD_COMPLIANCE,UPLOAD_PHOTOS"},
      {"five names", shop_session, fmt::format(R"({{"capabilities":{},"READ_SHOP_CONTEXT"]}})", all_four), false,
       "<none>"},
      {"a name twice is kept twice", shop_session, R"({"capabilities":["UPLOAD_PHOTOS","UPLOAD_PHOTOS"]})", true,
       "UPLOAD_PHOTOS,UPLOAD_PHOTOS"},
      {"unknown name", shop_session, R"({"capabilities":["READ_SHOP_CONTEXT","read_shop_context"]})", false,
       "<none>"},
      {"name with a separator", shop_session, R"({"capabilities":["READ_SHOP_CONTEXT,UPLOAD_PHOTOS"]})", false,
       "<none>"},
      {"entry not a string", shop_session, R"({"capabilities":[1]})", false, "<none>"},
      {"capabilities null", shop_session, R"({"capabilities":null})", false, "<none>"},
      {"capabilities missing", shop_session, R"({})", false, "<none>"},
      {"Desktop is not desktop: an account port", shop_session,
       R"({"capabilities":["READ_SHOP_CONTEXT"],"authorization":"Desktop"})", true, "READ_SHOP_CONTEXT"},
      {"account port on a desktop session", desktop,
       R"({"capabilities":["READ_SHOP_CONTEXT"],"authorization":"Desktop"})", false, "<none>"},
      {"desktop port on a desktop session", desktop,
       R"({"capabilities":["READ_SHOP_CONTEXT"],"authorization":"desktop"})", true, "READ_SHOP_CONTEXT"},
      {"desktop port on an account session", shop_session,
       R"({"capabilities":["READ_SHOP_CONTEXT"],"authorization":"desktop"})", false, "<none>"},
      {"account port without an account", ConnectionSession{"", "", "sub", "shop", false, std::nullopt},
       R"({"capabilities":["READ_SHOP_CONTEXT"]})", false, "<none>"},
      {"empty shop", ConnectionSession{"acc", "", "sub", "", false, std::nullopt},
       R"({"capabilities":["READ_SHOP_CONTEXT"]})", false, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM desktop_dispatch_port; DELETE FROM desktop_dispatch_context; DELETE FROM desktop_connection");
    session(c.session);
    auto message = Value::parse(c.message);
    // Version and type are added here, so each case spells out just the part that varies.
    message["version"] = 4;
    message["type"] = "dispatch_ready";
    EXPECT_EQ(send_value(message), c.ok);
    EXPECT_EQ(port(), c.port);
  }
}

// The flag follows accepted messages: a refused registration does not set it, nor does an empty
// list. After a list with a name has set it, an empty list removes the port row but leaves the
// flag on.
TEST_F(DispatchFamilyTest, TheActiveFlagIsSetByTheFirstNonEmptyListAndNeverCleared) {
  EXPECT_FALSE(send(R"({"version":4,"type":"dispatch_ready","capabilities":["READ_SHOP_CONTEXT"]})"));
  EXPECT_FALSE(delivery_.dispatch_active->load()) << "no session yet";
  session(shop_session);
  EXPECT_TRUE(send(R"({"version":4,"type":"dispatch_ready","capabilities":[]})"));
  EXPECT_FALSE(delivery_.dispatch_active->load());
  EXPECT_TRUE(send(R"({"version":4,"type":"dispatch_ready","capabilities":["READ_SHOP_CONTEXT"]})"));
  EXPECT_TRUE(delivery_.dispatch_active->load());
  EXPECT_TRUE(send(R"({"version":4,"type":"dispatch_ready","capabilities":[]})"));
  EXPECT_EQ(port(), "<none>");
  EXPECT_TRUE(delivery_.dispatch_active->load());
}

TEST_F(DispatchFamilyTest, UnknownTypesAndAStoppedDesktopAreRefused) {
  session(shop_session);
  // The type is compared with its case, so "DISPATCH_READY" is as unknown as a missing type or a
  // number.
  for (const char* message : {R"({"version":4})", R"({"version":4,"type":1})", R"({"version":4,"type":"task_dispatch"})",
                              R"({"version":4,"type":"DISPATCH_READY","capabilities":[]})"}) {
    EXPECT_FALSE(send(message)) << message;
  }
  // The task is open and delivered, so with the desktop running progress and a result would be
  // accepted. The refusals below therefore come from the stop, and the two empty columns show that
  // nothing was written.
  delivered_task(R"({"action":"SYNC_DAILY_SALES"})");
  stop_desktop();
  EXPECT_FALSE(send(R"({"version":4,"type":"dispatch_ready","capabilities":[]})"));
  EXPECT_FALSE(send(R"({"version":4,"type":"task_progress","taskId":"t1","attemptId":"a1"})"));
  EXPECT_FALSE(send(R"({"version":4,"type":"task_result","taskId":"t1","attemptId":"a1","status":"FAILED"})"));
  EXPECT_EQ(task_column("result", "c1"), "<null>");
  EXPECT_EQ(task_column("progress_at", "c1"), "<null>");
}

// Report data is rebuilt, not copied: mallId is dropped and an explicit null is kept. The date is
// checked for its digit pattern only, so 2025-13-45 passes while 2025-1-02x does not. Report data
// of a wrong shape refuses the whole result, even a failed one, whereas a bad failure reason or
// page check list is merely replaced or left out.
TEST(StoredTaskResult, Shapes) {
  struct Case {
    const char* name;
    std::string extra;  // members after taskId and attemptId
    // The exact text to store, or nullopt when the result is refused. Units must be written as a
    // whole number from 0 to 2^53 - 1, the largest integer up to which a double is exact; 3.0 and
    // 3e0 are refused although their value is whole. Missing units are stored as null.
    std::optional<std::string> stored;
  };
  // The last character differs from the rest, so a cut that kept the wrong 300 would show.
  const std::string reason_301 = std::string(300, 'x') + "y";
  // This character takes three bytes in UTF-8, so 300 of them are the 900 bytes taken by substr
  // below. A cut by bytes would keep only 100.
  const std::string chinese_301 = [] {
    std::string out;
    for (int i = 0; i < 301; ++i) out += "败";
    return out;
  }();
  // Page checks are read from the first four entries and then filtered. In the list of five, X is
  // dropped as unknown and SHOP_MISMATCH as the fifth entry, which leaves three. If none survives,
  // the key is left out instead of being stored as an empty list. A success stores neither page
  // checks nor a reason.
  const std::vector<Case> cases = {
      {"success", R"("status":"SUCCEEDED","units":7)",
       R"({"attemptId":"a1","failureReason":null,"status":"SUCCEEDED","taskId":"t1","units":7})"},
      {"success ignores a reason and page checks",
       R"("status":"SUCCEEDED","failureReason":"no","pageChecks":["NO_CANDIDATE_TAB"])",
       R"({"attemptId":"a1","failureReason":null,"status":"SUCCEEDED","taskId":"t1","units":null})"},
      {"uncertain", R"("status":"UNCERTAIN")", std::nullopt},
      {"status missing", R"("units":1)", std::nullopt},
      {"units 3.0", R"("status":"SUCCEEDED","units":3.0)", std::nullopt},
      {"units 3e0", R"("status":"SUCCEEDED","units":3e0)", std::nullopt},
      {"units -1", R"("status":"SUCCEEDED","units":-1)", std::nullopt},
      {"units text", R"("status":"SUCCEEDED","units":"3")", std::nullopt},
      {"units 2^53 - 1", R"("status":"SUCCEEDED","units":9007199254740991)",
       R"({"attemptId":"a1","failureReason":null,"status":"SUCCEEDED","taskId":"t1","units":9007199254740991})"},
      {"units 2^53", R"("status":"SUCCEEDED","units":9007199254740992)", std::nullopt},
      {"units null", R"("status":"SUCCEEDED","units":null)",
       R"({"attemptId":"a1","failureReason":null,"status":"SUCCEEDED","taskId":"t1","units":null})"},
      {"failure without a reason", R"("status":"FAILED")",
       R"({"attemptId":"a1","failureReason":"插件执行失败","status":"FAILED","taskId":"t1","units":null})"},
      {"failure reason not a string", R"("status":"FAILED","failureReason":{"text":"x"})",
       R"({"attemptId":"a1","failureReason":"插件执行失败","status":"FAILED","taskId":"t1","units":null})"},
      {"reason cut to 300 characters", R"("status":"FAILED","failureReason":")" + reason_301 + "\"",
       R"({"attemptId":"a1","failureReason":")" + std::string(300, 'x') +
           R"(","status":"FAILED","taskId":"t1","units":null})"},
      {"characters, not bytes", R"("status":"FAILED","failureReason":")" + chinese_301 + "\"",
       R"({"attemptId":"a1","failureReason":")" + chinese_301.substr(0, 900) +
           R"(","status":"FAILED","taskId":"t1","units":null})"},
      {"page checks filtered in order from the first four",
       R"("status":"FAILED","pageChecks":["X","NO_CANDIDATE_TAB","SUBJECT_MISMATCH","TEMU_NOT_LOGGED_IN","SHOP_MISMATCH"])",
       R"({"attemptId":"a1","failureReason":"插件执行失败","pageChecks":["NO_CANDIDATE_TAB","SUBJECT_MISMATCH","TEMU_NOT_LOGGED_IN"],"status":"FAILED","taskId":"t1","units":null})"},
      {"no page check survives", R"("status":"FAILED","pageChecks":["X",1,null])",
       R"({"attemptId":"a1","failureReason":"插件执行失败","status":"FAILED","taskId":"t1","units":null})"},
      {"page checks not an array", R"("status":"FAILED","pageChecks":"NO_CANDIDATE_TAB")",
       R"({"attemptId":"a1","failureReason":"插件执行失败","status":"FAILED","taskId":"t1","units":null})"},
      {"report data rebuilt", R"("status":"SUCCEEDED","reportData":{"businessDate":"2025-13-45","todaySales":12,"mallId":"m"})",
       R"({"attemptId":"a1","failureReason":null,"reportData":{"businessDate":"2025-13-45","todaySales":12},"status":"SUCCEEDED","taskId":"t1","units":null})"},
      {"report data keeps a null", R"("status":"SUCCEEDED","reportData":{"businessDate":"2025-01-02","yesterdaySales":null})",
       R"({"attemptId":"a1","failureReason":null,"reportData":{"businessDate":"2025-01-02","yesterdaySales":null},"status":"SUCCEEDED","taskId":"t1","units":null})"},
      {"report data null", R"("status":"SUCCEEDED","reportData":null)",
       R"({"attemptId":"a1","failureReason":null,"status":"SUCCEEDED","taskId":"t1","units":null})"},
      {"one-digit month", R"("status":"SUCCEEDED","reportData":{"businessDate":"2025-1-02x"})", std::nullopt},
      {"date missing", R"("status":"SUCCEEDED","reportData":{"todaySales":1})", std::nullopt},
      {"sales 12.5", R"("status":"SUCCEEDED","reportData":{"businessDate":"2025-01-02","todaySales":12.5})",
       std::nullopt},
      {"sales negative", R"("status":"FAILED","reportData":{"businessDate":"2025-01-02","yesterdaySales":-1})",
       std::nullopt},
      {"report data not an object", R"("status":"SUCCEEDED","reportData":[])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = Value::parse(R"({"version":4,"type":"task_result","taskId":"t1","attemptId":"a1",)" +
                                      c.extra + "}");
    EXPECT_EQ(nh::stored_task_result_text(message), c.stored);
  }
  // The status alone would be fine; the result is refused because taskId is not a string.
  EXPECT_EQ(nh::stored_task_result_text(Value::parse(R"({"taskId":1,"attemptId":"a1","status":"FAILED"})")),
            std::nullopt);
}

// A task moves from queued to delivered to answered. Progress counts only in the middle state, and
// a result is accepted for the first time there. Afterwards the same result is still acknowledged,
// so it can be sent again, but a different one cannot replace it.
TEST_F(DispatchFamilyTest, ResultsAreStoredOnceAndProgressOnlyWhileOpen) {
  session(shop_session);
  const std::string result = R"({"version":4,"type":"task_result","taskId":"t1","attemptId":"a1","status":"FAILED"})";
  const std::string other = R"({"version":4,"type":"task_result","taskId":"t1","attemptId":"a1","status":"SUCCEEDED"})";
  const std::string progress = R"({"version":4,"type":"task_progress","taskId":"t1","attemptId":"a1"})";

  add_task("c1", "t1", R"({"action":"SYNC_DAILY_SALES"})");
  EXPECT_FALSE(send(progress)) << "not yet delivered";
  EXPECT_FALSE(send(result)) << "not yet delivered";
  exec("UPDATE desktop_dispatch_task SET delivered=1");
  EXPECT_TRUE(send(progress));
  EXPECT_NE(task_column("progress_at", "c1"), "<null>");
  // The task id is right, but a2 is not the attempt this row was made for.
  EXPECT_FALSE(send(R"({"version":4,"type":"task_progress","taskId":"t1","attemptId":"a2"})"));
  EXPECT_TRUE(send(result));
  EXPECT_TRUE(send(result)) << "the same result again";
  EXPECT_FALSE(send(other));
  EXPECT_FALSE(send(progress)) << "after the result";
  EXPECT_EQ(task_column("result", "c1"),
            R"({"attemptId":"a1","failureReason":"插件执行失败","status":"FAILED","taskId":"t1","units":null})");

  // A cancellation that was announced does not stop a result before the deadline.
  exec("DELETE FROM desktop_dispatch_task");
  // A new row is needed: with the old result in place, sending it again would pass as a repeat and
  // prove nothing about the cancellation.
  delivered_task(R"({"action":"SYNC_DAILY_SALES"})");
  exec("UPDATE desktop_dispatch_task SET cancelled=1, delivered=2");
  EXPECT_TRUE(send(result));
  exec("DELETE FROM desktop_dispatch_task");
  delivered_task(R"({"action":"SYNC_DAILY_SALES"})");
  // A deadline equal to the current second already counts as reached.
  exec("UPDATE desktop_dispatch_task SET deadline=strftime('%s','now')");
  EXPECT_FALSE(send(progress)) << "deadline reached";
}

// A READ_SHOP_CONTEXT task is to be answered with a session, not a status, so an ordinary success
// is refused and the result column stays empty for the probe result.
TEST_F(DispatchFamilyTest, ShopContextRequestsTakeProgressButOnlyAProbeResult) {
  session(shop_session);
  delivered_task(R"({"action":"READ_SHOP_CONTEXT","subjectId":"sub","shopId":"shop"})");
  EXPECT_TRUE(send(R"({"version":4,"type":"task_progress","taskId":"t1","attemptId":"a1"})"));
  EXPECT_FALSE(send(R"({"version":4,"type":"task_result","taskId":"t1","attemptId":"a1","status":"SUCCEEDED"})"));
  EXPECT_EQ(task_column("result", "c1"), "<null>");
}

TEST_F(DispatchFamilyTest, ProbeResultStoresTheSessionInItsWritingForm) {
  session(shop_session);
  delivered_task(R"({"action":"READ_SHOP_CONTEXT","subjectId":"sub","shopId":"shop"})");
  // The context is inserted as raw JSON, so a case can pass an object, an array or a bare string.
  const auto probe = [](const std::string& context) {
    return R"({"version":4,"type":"probe_result","taskId":"t1","attemptId":"a1","context":)" + context + "}";
  };
  struct Case {
    const char* name;
    std::string context;
    bool ok;
  };
  // Each refusal departs from an acceptable answer in one point. Subject and shop are given in the
  // task payload, while the account appears only in the stored session, so an answer has to agree
  // with both.
  const Case refusals[] = {
      {"extra key", R"({"accountId":"acc","accountLabel":"L","subjectId":"sub","shopId":"shop","extra":1})", false},
      {"another shop", R"({"accountId":"acc","accountLabel":"L","subjectId":"sub","shopId":"other"})", false},
      {"another account", R"({"accountId":"other","accountLabel":"L","subjectId":"sub","shopId":"shop"})", false},
      {"desktopDispatch null", R"({"accountId":"acc","accountLabel":"L","subjectId":"sub","shopId":"shop","desktopDispatch":null})", false},
      {"not a session", R"("acc")", false},
  };
  for (const auto& c : refusals) EXPECT_EQ(send(probe(c.context)), c.ok) << c.name;
  EXPECT_EQ(task_column("result", "c1"), "<null>");

  // Stored as the extension sent it, profile included, in field order.
  const std::string context =
      R"({"shopId":"shop","profileId":"pp","subjectId":"sub","accountLabel":"标签","accountId":"acc","desktopDispatch":false})";
  EXPECT_TRUE(send(probe(context)));
  // In array form the values go by position. It comes to the same stored text, so it is
  // acknowledged as a repeat.
  EXPECT_TRUE(send(probe(R"(["acc","标签","sub","shop",false,"pp"])"))) << "the same session in array form";
  EXPECT_EQ(task_column("result", "c1"),
            R"({"accountId":"acc","accountLabel":"标签","subjectId":"sub","shopId":"shop","profileId":"pp"})");
  EXPECT_FALSE(send(probe(R"({"accountId":"acc","accountLabel":"other","subjectId":"sub","shopId":"shop"})")))
      << "a different answer";

  // The result is cleared so that the refusals below concern a first answer and not a repeat of
  // the stored one.
  exec("UPDATE desktop_dispatch_task SET result=NULL, cancelled=1");
  EXPECT_FALSE(send(probe(context))) << "cancelled";
  // Each step undoes the previous change before making its own, so one condition at a time is at
  // fault.
  exec("UPDATE desktop_dispatch_task SET cancelled=0, delivered=0");
  EXPECT_FALSE(send(probe(context))) << "not delivered";
  // The task is deliverable again, and only the connection is too old: 91 s is one second past the
  // age at which a pairing poll still treats it as live.
  exec("UPDATE desktop_dispatch_task SET delivered=1; UPDATE desktop_connection SET last_seen=last_seen-91");
  EXPECT_FALSE(send(probe(context))) << "connection stale";
}

}  // namespace
}  // namespace dispatch_test
