/*
 * Checks the queue of plugin queries: creating one for a profile, reading its reply, deleting it,
 * and listing the profiles that can take one. A query is bound to the single live port of its
 * profile, and live means a heartbeat between 0 and 15 seconds old. Ports, replies and clock
 * changes are written straight into the tables, after which the library functions are called on
 * the same store. Refused ids, lost ports, expired queries and unreadable replies share the error
 * PluginQueryStale, so each case changes one thing to show its cause.
 */
#include <gtest/gtest.h>

#include "desktop_core/plugin_query.hpp"
#include "dispatch_rows.hpp"
#include "same_second.hpp"

namespace dispatch_test {
namespace {

using desktop_core::ErrorCode;
namespace dc = desktop_core;

class PluginQueryTest : public DispatchFixture {
 protected:
  std::string payload_of(const std::string& request_id) {
    return text(fmt::format("SELECT payload FROM desktop_plugin_query WHERE request_id={}", sql_text(request_id)));
  }
};

TEST_F(PluginQueryTest, IdsAreCheckedBeforeTheDatabaseIsOpened) {
  // A store that cannot be opened: only a refusal before opening avoids Database.
  const dc::StateStore missing{home_.root() / "no-such-folder" / "state.sqlite3"};
  struct Case {
    const char* name;
    std::string profile;
    std::string request;
    ErrorCode error;
  };
  // Ids may have up to 128 bytes and must hold something other than blanks, where the ideographic
  // space (U+3000) and the no-break space (U+00A0) count as blanks too. " p " is accepted, so
  // blanks around text do no harm. Here Database means that the id passed the check.
  const Case cases[] = {
      {"profile of 128 bytes", std::string(128, 'p'), "r", ErrorCode::Database},
      {"profile of 129 bytes", std::string(129, 'p'), "r", ErrorCode::PluginQueryStale},
      {"request of 129 bytes", "p", std::string(129, 'r'), ErrorCode::PluginQueryStale},
      {"three blanks", "   ", "r", ErrorCode::PluginQueryStale},
      {"empty request", "p", "", ErrorCode::PluginQueryStale},
      {"ideographic space and tab", "p", "\u3000\t", ErrorCode::PluginQueryStale},
      {"no-break space", "\u00a0", "r", ErrorCode::PluginQueryStale},
      {"blank around text", " p ", "r", ErrorCode::Database},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = dc::create_plugin_query(missing, c.profile, c.request, dc::CheckTemuLogin{});
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), c.error);
  }
}

// The third argument of add_plugin_port is the age of the heartbeat in seconds. At 20 s "old" is
// past the limit, which leaves "new" as the only port of p1 and so no ambiguity.
TEST_F(PluginQueryTest, QueuesForTheProfilesOneLivePort) {
  add_plugin_port("old", "p1", 20);
  add_plugin_port("new", "p1", 2);
  add_plugin_port("future", "p2", -3);  // a few seconds ahead: still ahead when the query runs
  ASSERT_TRUE(dc::create_plugin_query(store_, "p1", "r1", dc::CheckTemuLogin{}));
  EXPECT_EQ(text("SELECT connection FROM desktop_plugin_query WHERE request_id='r1'"), "new");
  EXPECT_EQ(count("desktop_plugin_query_port"), 1);  // the stale and the future port are purged
  // A query lives 35 s; 34 is allowed because the clock may tick between the insert and this
  // check.
  EXPECT_EQ(scalar("SELECT expires_at - strftime('%s','now') BETWEEN 34 AND 35 FROM desktop_plugin_query"), 1);
  // The only port of p2 was the future one, so no live port is left for it.
  EXPECT_EQ(dc::create_plugin_query(store_, "p2", "r2", dc::CheckTemuLogin{}).error(), ErrorCode::PluginQueryOffline);
}

// Creation purges dead ports before it counts the live ones. When it then fails, the purge must be
// undone with it, so the stale port of p2 is still among the three rows.
TEST_F(PluginQueryTest, TwoLivePortsAreAmbiguousAndThePurgeIsRolledBack) {
  add_plugin_port("a", "p1", 2);
  add_plugin_port("b", "p1", 2);
  add_plugin_port("stale", "p2", 20);
  EXPECT_EQ(dc::create_plugin_query(store_, "p1", "r1", dc::CheckTemuLogin{}).error(),
            ErrorCode::PluginQueryAmbiguous);
  EXPECT_EQ(count("desktop_plugin_query_port"), 3);
  EXPECT_EQ(count("desktop_plugin_query"), 0);
}

TEST_F(PluginQueryTest, PayloadForms) {
  add_plugin_port("q1", "p1", 0);
  struct Case {
    const char* request;
    dc::PluginQueryAction action;
    const char* payload;
  };
  // Each case has its own request id because an id can be queued only once. 18446744073709551615
  // is the largest unsigned 64-bit value and must come out digit for digit, which a signed integer
  // or a double could not do. The quote in the mall id shows that texts are escaped.
  const Case cases[] = {
      {"r1", dc::CheckTemuLogin{}, R"({"action":"CHECK_TEMU_LOGIN","requestId":"r1","type":"query_request"})"},
      {"r2", dc::GetTemuShops{}, R"({"action":"GET_TEMU_SHOPS","requestId":"r2","type":"query_request"})"},
      {"r3", dc::GetComplianceFilterConfig{"m\"1"},
       R"({"action":"GET_COMPLIANCE_FILTER_CONFIG","data":{"mallId":"m\"1"},"requestId":"r3","type":"query_request"})"},
      {"r4", dc::GetComplianceCategories{18446744073709551615u, "m1"},
       R"({"action":"GET_COMPLIANCE_CATEGORIES","data":{"mallId":"m1","parentCatId":18446744073709551615},"requestId":"r4","type":"query_request"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(dc::create_plugin_query(store_, "p1", c.request, c.action));
    EXPECT_EQ(payload_of(c.request), c.payload);
  }
}

TEST_F(PluginQueryTest, ARequestIdIsQueuedOnce) {
  add_plugin_port("q1", "p1", 0);
  ASSERT_TRUE(dc::create_plugin_query(store_, "p1", "r1", dc::CheckTemuLogin{}));
  // The second call asks for a different action, so the payload read next tells whether the first
  // query was kept or overwritten.
  EXPECT_EQ(dc::create_plugin_query(store_, "p1", "r1", dc::GetTemuShops{}).error(), ErrorCode::PluginQueryStale);
  EXPECT_EQ(text("SELECT json_extract(payload,'$.action') FROM desktop_plugin_query"), "CHECK_TEMU_LOGIN");
}

TEST_F(PluginQueryTest, ReadingTheReply) {
  // Each case starts from a fresh unanswered query, so damage done by one change cannot reach the
  // next. A failed ASSERT inside the lambda leaves only the lambda.
  const auto queue = [&] {
    reset_rows();
    add_plugin_port("q1", "p1", 0);
    ASSERT_TRUE(dc::create_plugin_query(store_, "p1", "r1", dc::CheckTemuLogin{}));
  };
  queue();
  auto unanswered = dc::read_plugin_query_result(store_, "p1", "r1");
  ASSERT_TRUE(unanswered.has_value());
  // Two layers are told apart: the outer one holds an error, the inner one is empty while no reply
  // has arrived. Waiting is therefore not an error.
  EXPECT_FALSE(unanswered->has_value());
  // The blank after the closing brace is deliberate: the stored reply is parsed, so trailing
  // whitespace must not make it unreadable.
  const std::string answer = R"(UPDATE desktop_plugin_query SET sent=1, result='{"ok":true} ')";
  exec(answer);
  auto answered = dc::read_plugin_query_result(store_, "p1", "r1");
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(**answered, (dc::json::Value{{"ok", true}}));

  struct Case {
    const char* name;
    std::string profile;
    std::string change;
  };
  // Each change is applied to a query that has already been answered, so a reply in the row is not
  // enough: it must also be unexpired and its port still live. "SELECT 1" changes nothing; there
  // only the profile asked for differs.
  const Case cases[] = {
      {"expired", "p1", "UPDATE desktop_plugin_query SET expires_at=strftime('%s','now')"},
      {"port 16 s without heartbeat", "p1", "UPDATE desktop_plugin_query_port SET last_seen=last_seen-16"},
      {"port gone", "p1", "DELETE FROM desktop_plugin_query_port"},
      {"another profile", "p2", "SELECT 1"},
      {"reply not JSON", "p1", "UPDATE desktop_plugin_query SET result='{'"},
      {"deleted", "p1", "DELETE FROM desktop_plugin_query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queue();
    exec(answer);
    exec(c.change);
    auto read = dc::read_plugin_query_result(store_, c.profile, "r1");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), ErrorCode::PluginQueryStale);
  }
}

TEST_F(PluginQueryTest, DeletingNamesTheProfileAndClearingTakesAll) {
  add_plugin_port("q1", "p1", 0);
  add_plugin_port("q2", "p2", 0);
  ASSERT_TRUE(dc::create_plugin_query(store_, "p1", "r1", dc::CheckTemuLogin{}));
  ASSERT_TRUE(dc::create_plugin_query(store_, "p2", "r2", dc::CheckTemuLogin{}));
  // Naming the wrong profile is reported as success but removes nothing, so the count stays at 2.
  ASSERT_TRUE(dc::delete_plugin_query(store_, "p2", "r1"));
  EXPECT_EQ(count("desktop_plugin_query"), 2);
  ASSERT_TRUE(dc::delete_plugin_query(store_, "p1", "r1"));
  EXPECT_EQ(count("desktop_plugin_query"), 1);
  ASSERT_TRUE(dc::clear_plugin_queries(store_));
  EXPECT_EQ(count("desktop_plugin_query"), 0);
}

// Ages 15 and 16 sit on either side of the limit. "twice" has two live ports and is left out,
// while "revived" has one stale and one live port and counts as connected once, through f.
TEST_F(PluginQueryTest, LiveProfilesLeaveOutProfilesConnectedTwiceOrNotLive) {
  // Both lists are read in the same second as the rows are written; one tick later the port aged
  // 15 would be 16 and "once" would vanish.
  const auto [single, live] = test_support::same_second([&](std::int64_t) {
    reset_rows();
    add_plugin_port("a", "once", 15);
    add_plugin_port("b", "twice", 1);
    add_plugin_port("c", "twice", 3);
    add_plugin_port("d", "stale", 16);
    add_plugin_port("e", "revived", 16);
    add_plugin_port("f", "revived", 0);
    return std::pair(dc::list_single_plugin_ports(store_), dc::live_plugin_profiles(store_));
  });
  ASSERT_TRUE(single.has_value());
  // Put into a set, so the test does not depend on the order in which the ports are listed.
  std::set<std::pair<std::string, std::string>> pairs(single->begin(), single->end());
  EXPECT_EQ(pairs, (std::set<std::pair<std::string, std::string>>{{"once", "a"}, {"revived", "f"}}));
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(*live, (std::set<std::string>{"once", "revived"}));
}

}  // namespace
}  // namespace dispatch_test
