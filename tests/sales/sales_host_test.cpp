// The sales family as the dispatcher serves it, against a private state
// database: rows are arranged by SQL with times relative to now, so the
// liveness windows are tested by editing timestamps instead of waiting.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "dispatch_rows.hpp"
#include "native_host/unregistered_route.hpp"
#include "same_second.hpp"

namespace sales_test {
namespace {

using dispatch_test::ConnectionRow;
using dispatch_test::sql_text;

// Feeds raw message bytes to the handler inside the test process and compares the reply as whole
// JSON text, then reads the task row to see whether it changed. A case usually adds a connection
// row and a task row, sends a claim or completion under a connection id, and checks both results.
// Claims move a pending task to running and bind it to the connection; completions end it as
// succeeded or failed. The desktop lock stays held throughout, except where a test stops the
// desktop on purpose.
const std::string unsupported = R"({"error":"协议版本或操作不受支持","ok":false,"version":2})";
const std::string stale =
    R"({"error":"任务不存在、归属不符或领取已失效","ok":false,"type":"sales_complete","version":2})";
const std::string stored = R"({"data":null,"ok":true,"type":"sales_complete","version":2})";
const std::string nothing_claimed = R"({"data":null,"ok":true,"type":"sales_claim","version":2})";
const std::string claim = R"({"version":2,"type":"sales_claim"})";

// Account, subject and date are fixed to what add_sales inserts by default, so this matches only
// tasks whose account was left at "acc".
std::string claimed(std::int64_t id, const std::string& shop = "shop") {
  return fmt::format(R"({{"data":{{"accountId":"acc","date":"2025-03-30","id":{},"shopId":"{}","status":"running",)"
                     R"("subjectId":"sub","units":null}},"ok":true,"type":"sales_claim","version":2}})",
                     id, shop);
}

// Without a second argument the message has no units key at all, which the handler takes as a
// report of failure. Otherwise the text must begin with its own comma.
std::string complete(std::int64_t id, const std::string& units_member = "") {
  return fmt::format(R"({{"version":2,"type":"sales_complete","taskId":{}{}}})", id, units_member);
}

// The defaults describe a task that is open to a claim: pending, bound to no connection and with
// ten minutes left. A test changes just the members its case is about.
struct SalesRow {
  std::string shop = "shop";
  std::string status = "pending";
  std::optional<std::string> connection = std::nullopt;
  // Seconds from the moment of insertion; 0 makes a task that counts as expired at once.
  std::int64_t expires_in = 600;
  std::string account = "acc";
};

class SalesHostTest : public dispatch_test::RunningDesktopFixture {
 protected:
  // Sets the connection id on every call, so one test can speak as several connections in turn
  // without anything left over from the previous message.
  std::string handle(std::string_view message, const std::string& connection = "c1") {
    context_.state_path = store_.path;
    context_.connection_id = connection;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
    return native_host::handle_unregistered_message({bytes, message.size()}, context_).dump();
  }
  // Returns the new row id, which the expected replies need. Tasks added one after the other get
  // rising ids, and the claim order test relies on the earlier one being handed out first.
  std::int64_t add_sales(const SalesRow& row = {}) {
    exec(fmt::format(
        "INSERT INTO sales_task(account_id,subject_id,shop_id,date,status,connection,expires_at) "
        "VALUES({},'sub',{},'2025-03-30',{},{},{})",
        sql_text(row.account), sql_text(row.shop), sql_text(row.status), sql_text(row.connection),
        now() + row.expires_in));
    return db_.last_insert_rowid();
  }
  // status, connection and units of a task, as one text.
  std::string task(std::int64_t id) {
    return text(fmt::format(
        "SELECT json_array(status, connection, units) FROM sales_task WHERE id={}", id));
  }
  // Clears the sales table besides the rows shared with other fixtures. The connection has to be
  // added again afterwards before a claim can succeed.
  void reset_sales() {
    reset_rows();
    exec("DELETE FROM sales_task");
  }
  native_host::UnregisteredContext context_;
};

TEST_F(SalesHostTest, ClaimBindsTheOldestPendingTaskOfTheConnectionsShop) {
  EXPECT_EQ(handle(claim), nothing_claimed) << "no session yet, so no connection row";

  add_connection({.id = "c1"});
  // Each of these four rows misses a single condition: shop, time left, account or status. If the
  // claim dropped one of the checks, that row would be handed out here.
  add_sales({.shop = "other"});
  add_sales({.expires_in = 0});
  add_sales({.account = "other-account"});
  add_sales({.status = "succeeded"});
  EXPECT_EQ(handle(claim), nothing_claimed) << "no task of this shop is open";

  const auto first = add_sales();
  const auto second = add_sales();
  EXPECT_EQ(handle(claim), claimed(first));
  EXPECT_EQ(task(first), R"(["running","c1",null])");
  EXPECT_EQ(handle(claim), nothing_claimed) << "the first task still runs";
  EXPECT_EQ(handle(complete(first, R"(,"units":7)")), stored);
  EXPECT_EQ(handle(claim), claimed(second)) << "a completion frees the connection";
  // The odd taskId and the nested extra value do not spoil a claim, so the reply is the empty one
  // and not the unsupported error.
  EXPECT_EQ(handle(R"({"version":2,"type":"sales_claim","taskId":"x","more":[1,{"a":null}]})", "c2"), nothing_claimed)
      << "another connection without a session";
}

TEST_F(SalesHostTest, RunningTaskThatExpiredNoLongerBlocksTheConnection) {
  add_connection({.id = "c1"});
  const auto stuck = add_sales({.status = "running", .connection = "c1", .expires_in = 0});
  const auto next = add_sales();
  EXPECT_EQ(handle(claim), claimed(next));
  // The expired task is passed over but not rewritten: it keeps its status and connection although
  // the connection has moved on to the next task.
  EXPECT_EQ(task(stuck), R"(["running","c1",null])");
}

TEST_F(SalesHostTest, ClaimNeedsTheConnectionSeenWithinNinetySeconds) {
  struct Case {
    const char* name;
    std::int64_t seen_ago;
    bool binds;
  };
  // The accepted ages run from 0 to 90 seconds, both included. A last_seen in the future is
  // refused too, so a clock that was set back does not keep a connection alive.
  const Case cases[] = {
      {"seen now", 0, true},
      {"seen exactly 90 s ago", 90, true},
      {"seen 91 s ago", 91, false},
      {"seen in the future", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Adding the row and claiming must fall within one clock second, or an age of exactly 90 would
    // have become 91 by the time of the claim. The body clears the rows first, so repeating it
    // starts from the same state.
    const auto [id, reply] = test_support::same_second([&](std::int64_t) {
      reset_sales();
      add_connection({.id = "c1", .seen_ago = c.seen_ago});
      const auto added = add_sales();
      return std::pair(added, handle(claim));
    });
    EXPECT_EQ(reply, c.binds ? claimed(id) : nothing_claimed);
  }
}

TEST_F(SalesHostTest, CompletionStoresUnitsWithinTheSafeIntegerRange) {
  struct Case {
    const char* name;
    std::string units_member;
    std::string reply;
    std::string row;
  };
  // Counts from 0 to 2^53 - 1 are stored. A number outside that range gets the stale reply and
  // leaves the task running, so a corrected completion could still follow. A null or absent count
  // is accepted as well, but ends the task as failed.
  const std::vector<Case> cases = {
      {"zero", R"(,"units":0)", stored, R"(["succeeded","c1",0])"},
      {"42", R"(,"units":42)", stored, R"(["succeeded","c1",42])"},
      {"2^53 - 1", R"(,"units":9007199254740991)", stored, R"(["succeeded","c1",9007199254740991])"},
      {"2^53", R"(,"units":9007199254740992)", stale, R"(["running","c1",null])"},
      {"the largest i64", R"(,"units":9223372036854775807)", stale, R"(["running","c1",null])"},
      {"minus one", R"(,"units":-1)", stale, R"(["running","c1",null])"},
      {"null is a failure", R"(,"units":null)", stored, R"(["failed","c1",null])"},
      {"no units is a failure", "", stored, R"(["failed","c1",null])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_sales();
    add_connection({.id = "c1"});
    const auto id = add_sales({.status = "running", .connection = "c1"});
    EXPECT_EQ(handle(complete(id, c.units_member)), c.reply);
    EXPECT_EQ(task(id), c.row);
  }
}

TEST_F(SalesHostTest, CompletionRefusesATaskThatIsNotThisConnectionsLiveClaim) {
  struct Case {
    const char* name;
    ConnectionRow connection;
    SalesRow task;
    // The connection that sends the completion, which need not be the one that holds the task or
    // the one that has a row.
    std::string completing = "c1";
  };
  // Each case breaks one part of the rule that a completion needs a running, unexpired task, held
  // by the sender, for the shop its recently seen connection now shows.
  const std::vector<Case> cases = {
      {"another connection holds it", {.id = "c1"}, {.status = "running", .connection = "c2"}},
      {"completed by another connection", {.id = "c2"}, {.status = "running", .connection = "c1"}, "c2"},
      {"still pending", {.id = "c1"}, {.status = "pending", .connection = "c1"}},
      {"already completed", {.id = "c1"}, {.status = "succeeded", .connection = "c1"}},
      {"expired", {.id = "c1"}, {.status = "running", .connection = "c1", .expires_in = 0}},
      {"connection seen 91 s ago", {.id = "c1", .seen_ago = 91}, {.status = "running", .connection = "c1"}},
      {"connection now shows another shop", {.id = "c1", .shop = "other"}, {.status = "running", .connection = "c1"}},
      {"no connection row", {.id = "c9"}, {.status = "running", .connection = "c1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_sales();
    add_connection(c.connection);
    const auto id = add_sales(c.task);
    // Taken before the message because the cases start from different rows; a refusal must leave
    // whichever state was there.
    const auto before = task(id);
    EXPECT_EQ(handle(complete(id, R"(,"units":5)"), c.completing), stale);
    EXPECT_EQ(task(id), before);
  }
  reset_sales();
  add_connection({.id = "c1"});
  EXPECT_EQ(handle(complete(12345, R"(,"units":5)")), stale) << "no such task";
}

TEST_F(SalesHostTest, CompletionAtTheEdgesOfItsWindows) {
  struct Case {
    const char* name;
    std::int64_t seen_ago;
    std::int64_t expires_in;
    bool stores;
  };
  // The two limits differ: an age of 90 seconds is still inside its window, but the expiry time
  // has to lie strictly after now. With one second left the result is stored, with zero it is
  // refused.
  const Case cases[] = {
      {"seen exactly 90 s ago", 90, 600, true},
      {"one second left", 0, 1, true},
      {"expires now", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the inserts and the completion in one clock second; with a single second left, a tick
    // in between would turn the stored case into a stale one.
    const auto reply = test_support::same_second([&](std::int64_t) {
      reset_sales();
      add_connection({.id = "c1", .seen_ago = c.seen_ago});
      const auto id = add_sales({.status = "running", .connection = "c1", .expires_in = c.expires_in});
      return handle(complete(id, R"(,"units":1)"));
    });
    EXPECT_EQ(reply, c.stores ? stored : stale);
  }
}

TEST_F(SalesHostTest, OnlyWellFormedSalesMessagesAreServed) {
  add_connection({.id = "c1"});
  struct Case {
    const char* name;
    std::string message;
  };
  // Each of these is no sales message: the ladder ends at the session test.
  const std::vector<Case> refused = {
      {"a completion with an extra key", complete(1, R"(,"units":1,"extra":true)")},
      {"a completion naming a key twice", complete(1, R"(,"taskId":1)")},
      {"a completion without taskId", R"({"version":2,"type":"sales_complete","units":1})"},
      {"taskId as text", R"({"version":2,"type":"sales_complete","taskId":"1"})"},
      {"taskId as a float", R"({"version":2,"type":"sales_complete","taskId":1.0})"},
      {"taskId beyond i64", R"({"version":2,"type":"sales_complete","taskId":9223372036854775808})"},
      {"units as a float", complete(1, R"(,"units":3.0)")},
      {"units as text", complete(1, R"(,"units":"3")")},
      {"version 3", R"({"version":3,"type":"sales_claim"})"},
      {"version 256", R"({"version":256,"type":"sales_claim"})"},
      {"version as a float", R"({"version":2.0,"type":"sales_claim"})"},
      {"no version", R"({"type":"sales_claim"})"},
      {"another type", R"({"version":2,"type":"sales_cancel"})"},
      {"type not a string", R"({"version":2,"type":1})"},
      {"an array", R"([2,"sales_claim"])"},
  };
  for (const auto& c : refused) {
    // An array is not an object at all and fails the earlier format check, which has its own error
    // text.
    const std::string expected = c.message.front() == '[' ? R"({"error":"消息格式无效","ok":false,"version":2})"
                                                          : unsupported;
    EXPECT_EQ(handle(c.message), expected) << c.name;
  }
  EXPECT_EQ(count("sales_task"), 0);

  const auto id = add_sales();
  // Proves that the refusals above came from the messages: the same connection is served as soon
  // as a valid claim arrives, even one with a units value that a completion could not carry.
  EXPECT_EQ(handle(R"({"version":2,"type":"sales_claim","extra":1,"units":"x"})"), claimed(id))
      << "a claim ignores keys it does not use";
}

// A repeated key counts only where the claim reads it: its version and type.
TEST_F(SalesHostTest, ClaimRefusesARepeatOnlyOfTheKeysItReads) {
  add_connection({.id = "c1"});
  struct Case {
    const char* name;
    std::string message;
    bool served;
  };
  // Completions refuse any repeated key, while claims refuse only a repeated version or type.
  // Repeats in other keys, at the top level or nested, leave the claim valid.
  const std::vector<Case> cases = {
      {"an ignored key twice", R"({"version":2,"type":"sales_claim","subjectId":"A","x":1,"x":2})", true},
      {"a repeat inside an ignored value", R"({"version":2,"type":"sales_claim","x":{"a":1,"a":2}})", true},
      {"the type twice", R"({"version":2,"type":"sales_claim","type":"sales_claim"})", false},
      {"the version twice", R"({"version":2,"version":2,"type":"sales_claim"})", false},
  };
  for (const auto& c : cases) {
    const auto id = add_sales();
    EXPECT_EQ(handle(c.message), c.served ? claimed(id) : unsupported) << c.name;
    // A served claim leaves a running task that would block the connection, and a refused one
    // leaves an older pending task that would be handed out first. Either would spoil the next
    // case.
    reset_sales();
    add_connection({.id = "c1"});
  }
}

TEST_F(SalesHostTest, DesktopCheckComesFirstAndFailuresNameTheirType) {
  add_connection({.id = "c1"});
  const auto id = add_sales({.status = "running", .connection = "c1"});
  stop_desktop();
  const std::string not_running = R"({"error":"请先启动桌面客户端","ok":false,"version":2})";
  // The completion with -1 would be stale if the desktop were running, so getting the same reply
  // for all three shows that the lock is checked before the contents are judged.
  for (const auto& message : {claim, complete(id, R"(,"units":1)"), complete(id, R"(,"units":-1)")}) {
    EXPECT_EQ(handle(message), not_running) << message;
  }
  EXPECT_EQ(task(id), R"(["running","c1",null])");

  // Held in a local until the test ends, because the messages below must get past the desktop
  // check to reach the database.
  auto lock = desktop_core::acquire_desktop_lock(store_.path);
  ASSERT_TRUE(lock.has_value());
  // Renaming the table makes the sales statements fail while the database file itself still opens.
  // These errors carry the message type, which the not-running reply lacks.
  exec("ALTER TABLE sales_task RENAME TO sales_task_gone");
  EXPECT_EQ(handle(claim), R"({"error":"本地数据库不可用","ok":false,"type":"sales_claim","version":2})");
  EXPECT_EQ(handle(complete(id)), R"({"error":"本地数据库不可用","ok":false,"type":"sales_complete","version":2})");
}

}  // namespace
}  // namespace sales_test
