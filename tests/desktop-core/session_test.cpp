/*
 * Covers connection sessions from their JSON form to their effect on stored rows. The first tests
 * read and write the session text. The rest store sessions with upsert_connection and then inspect
 * the connection, its companion rows and its dispatch tasks, which a changed or removed session
 * can cancel. The last tests cover the local snapshot and task creation. Time limits are tested by
 * writing timestamps one second apart on either side of the limit.
 */
#include <gtest/gtest.h>

#include "desktop_core/connection.hpp"
#include "desktop_core/session.hpp"
#include "same_second.hpp"
#include "temp_state.hpp"

namespace {

using desktop_core::ConnectionSession;
using desktop_core::ErrorCode;
namespace json = desktop_core::json;

struct ReadCase {
  const char* text;
  std::optional<ConnectionSession> expected;  // nullopt: refused
};

TEST(SessionJson, ReaderAcceptsObjectAndArrayFormsOnly) {
  // A missing dispatch flag reads as false and a missing or null profile as no profile, so several
  // input forms must give this one value.
  const ConnectionSession plain{"a", "b", "c", "d", false, std::nullopt};
  const ConnectionSession full{"a", "b", "c", "d", true, "p"};
  // The object form takes its keys in any order but refuses unknown, repeated or missing ones. The
  // array form goes by position and needs the first four values; the flag and profile may follow,
  // and a seventh value is refused. Null is allowed for the profile but not for the flag, in both
  // forms.
  const ReadCase cases[] = {
      {R"({"accountId":"a","accountLabel":"b","subjectId":"c","shopId":"d"})", plain},
      {R"({"accountId":"a","accountLabel":"b","subjectId":"c","shopId":"d","profileId":null})", plain},
      {R"({"shopId":"d","subjectId":"c","accountLabel":"b","accountId":"a","desktopDispatch":true,"profileId":"p"})", full},
      {R"(["a","b","c","d"])", plain},
      {R"(["a","b","c","d",false,null])", plain},
      {R"(["a","b","c","d",true,"p"])", full},
      {R"({"accountId":"a","accountLabel":"b","subjectId":"c","shopId":"d","extra":1})", std::nullopt},
      {R"({"accountId":"a","accountLabel":"b","subjectId":"c"})", std::nullopt},
      {R"({"accountId":"a","accountLabel":"b","subjectId":"c","shopId":"d","desktopDispatch":null})", std::nullopt},
      {R"({"accountId":"a","accountLabel":"b","subjectId":"c","shopId":5})", std::nullopt},
      {R"({"accountId":"a","accountId":"a","accountLabel":"b","subjectId":"c","shopId":"d"})", std::nullopt},
      {R"(["a","b","c"])", std::nullopt},
      {R"(["a","b","c","d",true,"p",1])", std::nullopt},
      {R"(["a","b","c","d",null])", std::nullopt},
      {R"(["a","b","c","d",true,5])", std::nullopt},
      {R"("a")", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = desktop_core::session_from_text(c.text);
    if (c.expected) {
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().reason;
      EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(read.has_value()) << c.text;
      // The same bad text goes through the second entry point, which turns a reading failure into
      // the StaleClaim error code.
      auto parsed = desktop_core::parse_connection_session(c.text);
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().code(), ErrorCode::StaleClaim);
    }
  }
}

TEST(SessionJson, WriterOmitsFalseFlagAndMissingProfile) {
  // Keys come out in a fixed order, not sorted: shopId follows subjectId, and desktopDispatch
  // comes before profileId. The text is compared whole, so a change of order fails here.
  EXPECT_EQ(json::write(desktop_core::session_to_json({"a", "b", "c", "d", false, std::nullopt})),
            R"({"accountId":"a","accountLabel":"b","subjectId":"c","shopId":"d"})");
  EXPECT_EQ(json::write(desktop_core::session_to_json({"a", "b", "c", "d", true, "p"})),
            R"({"accountId":"a","accountLabel":"b","subjectId":"c","shopId":"d","desktopDispatch":true,"profileId":"p"})");
}

class Sessions : public test_support::StateFixture {
 protected:
  void upsert(const std::string& id, const ConnectionSession& s) {
    auto done = desktop_core::upsert_connection(store_.path, id, s);
    ASSERT_TRUE(done.has_value()) << done.error().debug();
  }
};

TEST_F(Sessions, LiveWindowIncludesBothEndsAndNoFuture) {
  upsert("c1", {"a", "l", "s", "shop", false, std::nullopt});
  upsert("c2", {"a", "l", "s", "shop", true, "p"});
  upsert("c3", {"a", "l", "s", "shop", false, std::nullopt});
  upsert("c4", {"a", "l", "s", "shop", false, std::nullopt});
  // The limits are one second wide, so the timestamps and the listing must see the same current
  // second. The lambda sets all four rows itself, which lets it run again with a new t.
  auto live = test_support::same_second([&](std::int64_t t) {
    // Of the four ages, 90 seconds and 0 seconds are live. 91 seconds is too old, and a last_seen
    // one second in the future is not counted as live either.
    exec("UPDATE desktop_connection SET last_seen=" + std::to_string(t - 90) + " WHERE id='c1'");
    exec("UPDATE desktop_connection SET last_seen=" + std::to_string(t) + " WHERE id='c2'");
    exec("UPDATE desktop_connection SET last_seen=" + std::to_string(t - 91) + " WHERE id='c3'");
    exec("UPDATE desktop_connection SET last_seen=" + std::to_string(t + 1) + " WHERE id='c4'");
    return desktop_core::list_connection_sessions(store_);
  });
  ASSERT_TRUE(live.has_value());
  ASSERT_EQ(live->size(), 2u);
  // Both sessions share an account and a shop, so the flag and profile show which row each one
  // came from: c1 first, then c2.
  EXPECT_EQ((*live)[0], (ConnectionSession{"a", "l", "s", "shop", false, std::nullopt}));
  EXPECT_EQ((*live)[1], (ConnectionSession{"a", "l", "s", "shop", true, "p"}));
}

TEST_F(Sessions, UpsertKeepsCompanionRowsInStep) {
  upsert("c1", {"a", "l", "s", "shop", true, "p"});
  // A true dispatch flag is stored as a row in the context table and the profile as a row in its
  // own table.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM desktop_dispatch_context WHERE connection='c1'"), 1);
  EXPECT_EQ(text("SELECT profile_id FROM desktop_connection_profile WHERE connection='c1'"), "p");
  // The second upsert must delete companion rows that no longer apply, not just skip adding them.
  // The connection itself is updated in place and stays a single row.
  upsert("c1", {"a", "l", "s", "shop", false, std::nullopt});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM desktop_dispatch_context"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM desktop_connection_profile"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM desktop_connection"), 1);
}

// What a repeated or changed session does to the connection's dispatch
// port and its unanswered task.
TEST_F(Sessions, TargetChangesDropThePortAndCancelUnansweredWork) {
  struct Case {
    const char* name;
    ConnectionSession first, second;
    // Whether the second session removes the port and cancels the task; when false, both must be
    // left alone.
    bool dropped;
  };
  // Account, subject and shop decide where work goes, so changing one of them drops the port,
  // while a new label does not. Changing the account of a session that has the dispatch flag both
  // times is the exception and keeps everything. Turning the flag on counts as a change even when
  // the rest stays equal.
  const Case cases[] = {
      {"same session", {"a", "l", "s", "shop", false, {}}, {"a", "l", "s", "shop", false, {}}, false},
      {"label only", {"a", "l", "s", "shop", false, {}}, {"a", "l2", "s", "shop", false, {}}, false},
      {"other shop", {"a", "l", "s", "shop", false, {}}, {"a", "l", "s", "shop2", false, {}}, true},
      {"other subject", {"a", "l", "s", "shop", false, {}}, {"a", "l", "s2", "shop", false, {}}, true},
      {"other account", {"a", "l", "s", "shop", false, {}}, {"a2", "l", "s", "shop", false, {}}, true},
      {"other account, desktop", {"a", "l", "s", "shop", true, {}}, {"a2", "l", "s", "shop", true, {}}, false},
      {"becomes desktop", {"a", "l", "s", "shop", false, {}}, {"a", "l", "s", "shop", true, {}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows are cleared before each case because the checks below read the tables without a WHERE
    // clause and would pick up rows left by the previous case.
    exec("DELETE FROM desktop_connection; DELETE FROM desktop_dispatch_context; DELETE FROM desktop_dispatch_port; "
         "DELETE FROM desktop_dispatch_task");
    upsert("c1", c.first);
    // The deadline is well ahead, so the task is still open when the second session arrives.
    const auto deadline = std::to_string(now() + 100);
    // The port and task are added after the first upsert, so just the second one can drop or
    // cancel them.
    exec("INSERT INTO desktop_dispatch_port VALUES ('c1','READ_SHOP_CONTEXT')");
    exec("INSERT INTO desktop_dispatch_task(connection,account_id,task_id,attempt_id,deadline,payload) "
         "VALUES ('c1','a','t','1'," + deadline + ",'{}')");
    upsert("c1", c.second);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM desktop_dispatch_port"), c.dropped ? 0 : 1);
    EXPECT_EQ(scalar("SELECT cancelled FROM desktop_dispatch_task"), c.dropped ? 1 : 0);
  }
}

TEST_F(Sessions, AnsweredTaskIsNotCancelled) {
  upsert("c1", {"a", "l", "s", "shop", false, {}});
  // The result column is filled in, which makes this an answered task. The shop then changes, as
  // in the other shop case above, but finished work keeps its state.
  exec("INSERT INTO desktop_dispatch_task(connection,account_id,task_id,attempt_id,deadline,payload,result) "
       "VALUES ('c1','a','t','1'," + std::to_string(now() + 100) + ",'{}','{}')");
  upsert("c1", {"a", "l", "s", "other", false, {}});
  EXPECT_EQ(scalar("SELECT cancelled FROM desktop_dispatch_task"), 0);
}

TEST_F(Sessions, RemoveDeletesEveryRowOfTheConnectionOnly) {
  // The flag and profile give c1 rows in both companion tables, and the inserts below fill the
  // remaining tables, so every table checked later had something to delete.
  upsert("c1", {"a", "l", "s", "shop", true, "p"});
  upsert("c2", {"a", "l", "s", "shop", false, {}});
  exec("INSERT INTO desktop_dispatch_port VALUES ('c1','X')");
  exec("INSERT INTO desktop_plugin_query_port VALUES ('c1','p'," + std::to_string(now()) + ")");
  exec("INSERT INTO desktop_plugin_query(request_id,connection,expires_at,payload) VALUES ('q','c1'," +
       std::to_string(now() + 30) + ",'{}')");
  exec("INSERT INTO desktop_dispatch_task(connection,account_id,task_id,attempt_id,deadline,payload) "
       "VALUES ('c1','a','t','1'," + std::to_string(now() + 100) + ",'{}')");
  ASSERT_TRUE(desktop_core::remove_connection(store_.path, "c1").has_value());
  // The one connection left is c2, which shows that the delete is limited to the given id.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM desktop_connection"), 1);
  for (const char* table : {"desktop_dispatch_port", "desktop_dispatch_context", "desktop_connection_profile",
                            "desktop_plugin_query_port", "desktop_plugin_query"}) {
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // The task row stays for the desktop to settle, cancelled by the context trigger.
  EXPECT_EQ(scalar("SELECT cancelled FROM desktop_dispatch_task WHERE connection='c1'"), 1);
  // Removing an id that was never stored succeeds, so a caller may repeat a removal without
  // checking first.
  EXPECT_TRUE(desktop_core::remove_connection(store_.path, "never-seen").has_value());
}

TEST_F(Sessions, SnapshotAppliesOnlineLeaseAndLimitRules) {
  // Sixty tasks are ten more than the snapshot returns, and in an empty table they get the ids 1
  // to 60 used below.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(desktop_core::create_task(store_, "A").has_value());
  auto snap = test_support::same_second([&](std::int64_t t) {
    // A subject seen 75 seconds ago is still online; at 76 seconds it is offline.
    exec("UPDATE subject SET last_seen=" + std::to_string(t - 75) + " WHERE id='A'");
    exec("UPDATE subject SET last_seen=" + std::to_string(t - 76) + " WHERE id='B'");
    // Three running tasks differ in their lease: ending now, none at all, and one second left.
    // Only the first counts as expired.
    exec("UPDATE task SET status='running', lease_until=" + std::to_string(t) + " WHERE id=60");
    exec("UPDATE task SET status='running', lease_until=NULL WHERE id=59");
    exec("UPDATE task SET status='running', lease_until=" + std::to_string(t + 1) + " WHERE id=58");
    return desktop_core::read_local_snapshot(store_);
  });
  ASSERT_TRUE(snap.has_value());
  ASSERT_EQ(snap->subjects.size(), 2u);
  EXPECT_TRUE(snap->subjects[0].online);
  EXPECT_FALSE(snap->subjects[1].online);
  ASSERT_EQ(snap->tasks.size(), 50u);
  // Newest first and cut at 50, so the ids run from 60 down to 11.
  EXPECT_EQ(snap->tasks.front().id, 60);
  EXPECT_EQ(snap->tasks.back().id, 11);
  // The expired task is shown as pending because it can be claimed again, while a running task
  // with no lease keeps its status.
  EXPECT_EQ(snap->tasks[0].status, "pending");
  EXPECT_EQ(snap->tasks[1].status, "running");
  EXPECT_EQ(snap->tasks[2].status, "running");
  // Pending was worked out for the snapshot alone; reading it must not change the stored row.
  EXPECT_EQ(text("SELECT status FROM task WHERE id=60"), "running");
  const auto out = json::write(desktop_core::snapshot_to_json(*snap));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // fixes the key order of the first subject and leaves the rest of the output open.
  EXPECT_EQ(out.rfind(R"({"subjects":[{"id":"A","name":"测试主体 A","shopId":"测试店铺 A","online":true})", 0), 0u) << out;
}

TEST_F(Sessions, CreateTaskCopiesTheSubjectsShop) {
  auto id = desktop_core::create_task(store_, "A");
  ASSERT_TRUE(id.has_value());
  // The caller gives just the subject id; the shop comes from the subject's stored row.
  EXPECT_EQ(text("SELECT shop_id FROM task WHERE id=" + std::to_string(*id)), "测试店铺 A");
  EXPECT_EQ(text("SELECT status FROM task WHERE id=" + std::to_string(*id)), "pending");
  // A new task has had no attempts, and the first claim raises the number to 1.
  EXPECT_EQ(scalar("SELECT attempt FROM task WHERE id=" + std::to_string(*id)), 0);
  auto missing = desktop_core::create_task(store_, "Z");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ErrorCode::InvalidSubject);
  // The refused call for an unknown subject left no row behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task"), 1);
}

}  // namespace
