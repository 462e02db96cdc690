// The host's side of the plug-in query port: registration, heartbeat and
// hand-out of questions, and the storing of replies. Liveness is arranged by
// editing timestamps in rows.
#include <gtest/gtest.h>

#include "desktop_core/connection.hpp"
#include "desktop_core/plugin_port.hpp"
#include "dispatch_rows.hpp"
#include "same_second.hpp"

namespace dispatch_test {
namespace {

using desktop_core::ErrorCode;
using desktop_core::json::Value;
namespace dc = desktop_core;

// Each test writes port and question rows straight into the state database, calls one desktop_core
// function and then checks its return value and the rows left behind. Questions belong to a
// connection, and a connection's port row ties it to a profile. A port counts as live while
// last_seen is at most 15 seconds old. Polling marks a question sent, and only a sent question can
// take a reply, so the tests set the sent flag themselves to start at either stage.
class PluginPortTest : public DispatchFixture {
 protected:
  // An empty payload is replaced by a JSON object that holds just the request id, so a poll result
  // can be traced to its row. The id goes into that JSON unescaped, so it must contain no quotes
  // or backslashes. An expires_in of 0 gives a question that has already expired.
  void add_question(const std::string& request_id, const std::string& connection, std::int64_t expires_in = 35,
                    bool sent = false, const std::string& payload = "") {
    exec(fmt::format("INSERT INTO desktop_plugin_query(request_id,connection,expires_at,sent,payload) "
                     "VALUES({},{},{},{},{})",
                     sql_text(request_id), sql_text(connection), now() + expires_in, sent ? 1 : 0,
                     sql_text(payload.empty() ? R"({"requestId":")" + request_id + R"("})" : payload)));
  }
  // A result of 0 proves that last_seen was just rewritten, but only if the clock has not ticked
  // since, which is why callers run it inside same_second.
  std::int64_t seen_ago(const std::string& connection) {
    return now() - scalar("SELECT last_seen FROM desktop_plugin_query_port WHERE connection=" + sql_text(connection));
  }
  static Value reply(const std::string& request_id, bool ok = true) {
    Value r = {{"type", "query_result"}, {"requestId", request_id}, {"ok", ok}};
    if (ok) r["data"] = Value::object();
    return r;
  }
};

// The database path cannot be opened, so the error code shows how far a call got: PluginQueryStale
// means the ids were refused first, Database means they passed.
TEST_F(PluginPortTest, RegistrationRefusesBlankOrLongIdsBeforeTheDatabase) {
  const std::filesystem::path missing = home_.root() / "no-such-folder" / "state.sqlite3";
  struct Case {
    const char* name;
    std::string connection;
    std::string profile;
    ErrorCode error;
  };
  // U+3000 is a space outside ASCII, so blankness is not just a matter of ASCII spaces. Length is
  // limited in bytes: 128 passes and 129 fails. Blanks around other text are accepted.
  const Case cases[] = {
      {"blank profile", "c", " \u3000", ErrorCode::PluginQueryStale},
      {"empty connection", "", "p", ErrorCode::PluginQueryStale},
      {"129-byte profile", "c", std::string(129, 'p'), ErrorCode::PluginQueryStale},
      {"128-byte connection", std::string(128, 'c'), "p", ErrorCode::Database},
      {"blanks around an id", " c ", "p", ErrorCode::Database},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto registered = dc::register_plugin_port(missing, c.connection, c.profile);
    ASSERT_FALSE(registered.has_value());
    EXPECT_EQ(registered.error(), c.error);
  }
}

TEST_F(PluginPortTest, NewPortDropsTheProfilesQuestionsAndKeepsItsOtherPorts) {
  // The steps start from reset_rows(), so running them again would arrange the same rows.
  const auto [registered, seen] = test_support::same_second([&](std::int64_t) {
    reset_rows();
    add_plugin_port("first", "p1", 2);
    // At 16 seconds this port is just past the live window. It belongs to p2, so its removal shows
    // that registering for p1 purges dead ports of other profiles too.
    add_plugin_port("stale", "p2", 16);
    add_plugin_port("other", "p3", 2);
    add_question("q-first", "first");
    add_question("q-other", "other");
    const bool done = dc::register_plugin_port(store_.path, "second", "p1").has_value();
    // The -1 avoids reading a row that a failed registration never wrote.
    return std::pair(done, done ? seen_ago("second") : -1);
  });
  ASSERT_TRUE(registered);
  // Both first and second remain: a profile may have several live ports, and a new one costs the
  // older one its questions, not its row.
  EXPECT_EQ(count("desktop_plugin_query_port", "profile_id='p1'"), 2);
  EXPECT_EQ(count("desktop_plugin_query_port", "connection='stale'"), 0);  // purged
  EXPECT_EQ(count("desktop_plugin_query", "request_id='q-first'"), 0);
  EXPECT_EQ(count("desktop_plugin_query", "request_id='q-other'"), 1);
  EXPECT_EQ(seen, 0);

  // Registering again renews and drops nothing; another profile is refused.
  add_question("q-second", "second");
  const auto [renewed, seen_again] = test_support::same_second([&](std::int64_t t) {
    // Ten seconds is still live, so this is a renewal and not a return from the dead. An age of 0
    // afterwards can only come from last_seen being written anew.
    exec(fmt::format("UPDATE desktop_plugin_query_port SET last_seen={} WHERE connection='second'", t - 10));
    const bool done = dc::register_plugin_port(store_.path, "second", "p1").has_value();
    return std::pair(done, done ? seen_ago("second") : -1);
  });
  ASSERT_TRUE(renewed);
  EXPECT_EQ(seen_again, 0);
  EXPECT_EQ(count("desktop_plugin_query", "request_id='q-second'"), 1);
  // A connection id stays bound to the profile it first registered with, even though p3 is a known
  // profile here.
  auto moved = dc::register_plugin_port(store_.path, "second", "p3");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), ErrorCode::PluginQueryStale);
  EXPECT_EQ(count("desktop_plugin_query_port", "connection='second' AND profile_id='p1'"), 1);
}

TEST_F(PluginPortTest, HeartbeatKeepsALivePortAndReportsAnExpiredOne) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> seen_ago;  // none: no port row
    bool live;
  };
  // The window includes both ends, 0 and 15 seconds. A last_seen one second ahead of the clock is
  // refused like an expired one.
  const Case cases[] = {
      {"seen now", 0, true},           {"seen 15 s ago", 15, true}, {"seen 16 s ago", 16, false},
      {"seen in the future", -1, false}, {"no row", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [polled, seen] = test_support::same_second([&](std::int64_t) {
      reset_rows();
      if (c.seen_ago) add_plugin_port("c", "p", *c.seen_ago);
      auto outcome = dc::poll_plugin_port(store_.path, "c");
      return std::pair(std::move(outcome), c.seen_ago ? seen_ago("c") : -1);
    });
    if (c.live) {
      ASSERT_TRUE(polled.has_value()) << polled.error().debug();
      // A live port with nothing to ask yields a success holding an empty optional, which callers
      // must tell apart from the offline error.
      EXPECT_FALSE(polled->has_value());
      // The poll is itself the heartbeat: even a port seen 15 seconds ago is back at 0.
      EXPECT_EQ(seen, 0);
    } else {
      ASSERT_FALSE(polled.has_value());
      EXPECT_EQ(polled.error(), ErrorCode::PluginQueryOffline);
    }
  }
}

TEST_F(PluginPortTest, QuestionsGoOutOncePerPollOldestFirst) {
  add_plugin_port("c", "p", 1);
  // Inserted first and expiring at the current second, this would lead the list if expires_at
  // still counted as open.
  add_question("expired", "c", 0);
  add_question("q-1", "c");
  add_question("q-2", "c");
  add_question("taken", "c", 35, true);
  add_plugin_port("d", "p2", 0);
  add_question("elsewhere", "d");
  std::vector<std::string> handed_out;
  // Two questions qualify, so the third poll must succeed and bring nothing.
  for (int poll = 0; poll < 3; ++poll) {
    auto question = dc::poll_plugin_port(store_.path, "c");
    ASSERT_TRUE(question.has_value());
    if (*question) handed_out.push_back((**question)["requestId"]);
  }
  EXPECT_EQ(handed_out, (std::vector<std::string>{"q-1", "q-2"}));
  // The three are q-1, q-2 and taken. The expired question and the one for d stay unsent.
  EXPECT_EQ(count("desktop_plugin_query", "sent=1"), 3);
}

// The sent mark outlives the parse failure, so a broken payload fails one poll and does not block
// the questions behind it.
TEST_F(PluginPortTest, UnreadablePayloadIsStaleOnceMarkedSent) {
  add_plugin_port("c", "p", 0);
  add_question("q-1", "c", 35, false, "{not json");
  auto question = dc::poll_plugin_port(store_.path, "c");
  ASSERT_FALSE(question.has_value());
  EXPECT_EQ(question.error(), ErrorCode::PluginQueryStale);
  EXPECT_EQ(count("desktop_plugin_query", "request_id='q-1' AND sent=1"), 1);
}

TEST_F(PluginPortTest, ReplyIsStoredOnlyForAnOpenSentQuestionOfALivePort) {
  struct Case {
    const char* name;
    Value reply;
    // SQL run after the standard rows are in place, to spoil one condition. It may go without a
    // WHERE because every case starts from fresh rows.
    std::string arrange;
    bool stored;
  };
  const std::string long_id(129, 'q');
  // A refusal needs no data, while a success needs data that is an object. Expiry is exclusive
  // here as well: a question whose expires_at equals the current second takes no reply.
  const Case cases[] = {
      {"answer", reply("q-1"), "", true},
      {"refusal without data", reply("q-1", false), "", true},
      {"success without data", {{"type", "query_result"}, {"requestId", "q-1"}, {"ok", true}}, "", false},
      {"data not an object", {{"type", "query_result"}, {"requestId", "q-1"}, {"ok", true}, {"data", 1}}, "", false},
      {"ok missing", {{"type", "query_result"}, {"requestId", "q-1"}, {"data", Value::object()}}, "", false},
      {"other type", {{"type", "query_reply"}, {"requestId", "q-1"}, {"ok", false}}, "", false},
      {"blank request id", reply("\t"), "", false},
      {"request id of 129 bytes", reply(long_id), "", false},
      {"not sent yet", reply("q-1"), "UPDATE desktop_plugin_query SET sent=0", false},
      {"answered already", reply("q-1"), "UPDATE desktop_plugin_query SET result='{}'", false},
      {"expired", reply("q-1"), "UPDATE desktop_plugin_query SET expires_at=strftime('%s','now')", false},
      {"port not live", reply("q-1"), "UPDATE desktop_plugin_query_port SET last_seen=last_seen-16", false},
      {"another connection's question", reply("q-1"), "UPDATE desktop_plugin_query SET connection='d'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_rows();
    add_plugin_port("c", "p", 0);
    // Port d is live, so when the question is moved to d the reply fails for coming from the wrong
    // connection, not for a dead port.
    add_plugin_port("d", "p2", 0);
    add_question("q-1", "c", 35, true);
    if (!c.arrange.empty()) exec(c.arrange);
    auto stored = dc::store_plugin_query_result(store_.path, "c", c.reply);
    EXPECT_EQ(stored.has_value(), c.stored);
    if (!stored) {
      // Every refusal gives this one code, even for a dead port, where polling would report
      // PluginQueryOffline.
      EXPECT_EQ(stored.error(), ErrorCode::PluginQueryStale);
    } else {
      // The whole reply is stored, type and requestId included, not just its data.
      EXPECT_EQ(text("SELECT result FROM desktop_plugin_query"), desktop_core::json::write(c.reply));
    }
  }
}

TEST_F(PluginPortTest, RemovingTheConnectionTakesItsPortAndQuestions) {
  add_plugin_port("c", "p", 0);
  add_question("q-1", "c");
  ASSERT_TRUE(dc::remove_connection(store_.path, "c"));
  EXPECT_EQ(count("desktop_plugin_query_port"), 0);
  EXPECT_EQ(count("desktop_plugin_query"), 0);
}

}  // namespace
}  // namespace dispatch_test
