// Sales tasks end to end: the driver creates them as the desktop program
// does, the real host on a dispatcher origin hands them to the fake
// extension and stores what it reports.
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include <shopdesk/build_settings.hpp>

#include "blackbox_fixture.hpp"

namespace blackbox {
namespace {

// Exchanges JSON messages with a separate host process, compares the replies mostly as exact text,
// and then reads the task row from the state database to see what was really stored. A session
// message comes before any claim, because a connection without a recent one is given no task. The
// fixture holds the desktop lock in another process to stand for the running program, and
// releasing it turns later claims and completions into the not-running error.
const std::string sales_session_message =
    R"({"version":2,"type":"session","accountId":"acc","accountLabel":"标签","subjectId":"sub","shopId":"shop"})";
const std::string sales_session_ok = R"({"ok":true,"pairing":null,"version":2})";
const std::string sales_claim = R"({"version":2,"type":"sales_claim"})";
const std::string stored = R"({"data":null,"ok":true,"type":"sales_complete","version":2})";
const std::string sales_stale =
    R"({"error":"任务不存在、归属不符或领取已失效","ok":false,"type":"sales_complete","version":2})";
const std::string nothing_claimed = R"({"data":null,"ok":true,"type":"sales_claim","version":2})";
const std::string sales_not_running = R"({"error":"请先启动桌面客户端","ok":false,"version":2})";

// The rest text is pasted directly after the task id, so it is either empty or starts with a
// comma: id 7 with ,"units":42 ends the message in "taskId":7,"units":42}.
std::string complete(std::int64_t id, const std::string& rest) {
  return fmt::format(R"({{"version":2,"type":"sales_complete","taskId":{}{}}})", id, rest);
}

// Yesterday at UTC+8, the newest day a sales task may ask for.
std::string yesterday() {
  using namespace std::chrono;
  // The eight hours are added before rounding down to a day, so the day changes at midnight UTC+8.
  // At 17:00 UTC on 5 March it is already 6 March there, and the result is 5 March.
  const year_month_day day{floor<days>(system_clock::now() + hours(8)) - days(1)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

class SalesHostTest : public HostTest {
 protected:
  void SetUp() override { lock_.emplace(hold_lock()); }

  // A dispatcher connection whose session names the shop.
  peers::FakeExtension connected() {
    auto host = start_host(peers::extension_origin(shopdesk::build::dispatch_extension_id));
    EXPECT_EQ(exchange(host, sales_session_message), sales_session_ok);
    return host;
  }
  std::int64_t create_sales(const std::string& date = yesterday()) {
    const auto created = driver({"create-sales", "acc", "sub", "shop", date});
    // Throws because a gtest ASSERT cannot be used in a function that returns a value; the thrown
    // text carries the driver's whole line.
    if (!created.value.is_number_integer()) throw std::runtime_error("create-sales: " + created.line);
    return created.value.get<std::int64_t>();
  }
  // Packs both columns into one JSON text, so that an SQL null in units shows as null and can be
  // compared like a value.
  std::string task_row(std::int64_t id) {
    const auto rows =
        query(user.state_path(), fmt::format("SELECT json_array(status, units) FROM sales_task WHERE id={}", id));
    return rows.size() == 1 && rows[0][0] ? *rows[0][0] : "<no row>";
  }
  // Waits for the holder process to exit before dropping it, so the next message cannot arrive
  // while the lock is still held.
  void stop_desktop() {
    lock_->process.close_stdin();
    lock_->process.wait();
    lock_.reset();
  }

  std::optional<LockHolder> lock_;
};

TEST_F(SalesHostTest, ClaimAndCompletion) {
  auto host = connected();
  // One date for the whole test, even when midnight UTC+8 passes during it.
  const std::string date = yesterday();
  const auto id = create_sales(date);

  EXPECT_EQ(exchange(host, sales_claim),
            fmt::format(R"({{"data":{{"accountId":"acc","date":"{}","id":{},"shopId":"shop","status":"running",)"
                        R"("subjectId":"sub","units":null}},"ok":true,"type":"sales_claim","version":2}})",
                        date, id));
  // 9007199254740992 is 2^53, one more than the largest count accepted. The reply is the stale
  // one, while the unknown key below makes the message itself unsupported.
  EXPECT_EQ(exchange(host, complete(id, R"(,"units":9007199254740992)")), sales_stale);
  EXPECT_EQ(exchange(host, complete(id, R"(,"units":42,"note":"extra")")),
            R"({"error":"协议版本或操作不受支持","ok":false,"version":2})");
  // Neither refusal used up the claim, so the valid completion that follows can still succeed.
  EXPECT_EQ(task_row(id), R"(["running",null])");

  EXPECT_EQ(exchange(host, complete(id, R"(,"units":42)")), stored);
  EXPECT_EQ(task_row(id), R"(["succeeded",42])");
  EXPECT_EQ(driver({"list-sales"}).line,
            fmt::format(R"([{{"id":{},"accountId":"acc","subjectId":"sub","shopId":"shop","date":"{}",)"
                        R"("status":"succeeded","units":42}}])",
                        id, date));
  EXPECT_EQ(exchange(host, sales_claim), nothing_claimed) << "the finished task is not handed out again";

  stop_desktop();
  EXPECT_EQ(exchange(host, sales_claim), sales_not_running);
  EXPECT_EQ(exchange(host, complete(id, R"(,"units":1)")), sales_not_running);
  EXPECT_EQ(task_row(id), R"(["succeeded",42])");
  host.close_stdin();
  EXPECT_EQ(host.wait(), 0);
}

TEST_F(SalesHostTest, ConnectionUnseenForMoreThanNinetySecondsGetsNothing) {
  auto host = connected();
  const auto id = create_sales();
  execute(user.state_path(), "UPDATE desktop_connection SET last_seen = unixepoch() - 91");
  EXPECT_EQ(exchange(host, sales_claim), nothing_claimed);
  EXPECT_EQ(task_row(id), R"(["pending",null])");

  EXPECT_EQ(exchange(host, sales_session_message), sales_session_ok) << "a new session message is a sign of life";
  EXPECT_NE(exchange(host, sales_claim).find(R"("status":"running")"), std::string::npos);
  // Ages the connection again after the claim: a completion checks for itself that the connection
  // was seen lately, and holding the task is not enough.
  execute(user.state_path(), "UPDATE desktop_connection SET last_seen = unixepoch() - 91");
  EXPECT_EQ(exchange(host, complete(id, R"(,"units":3)")), sales_stale);
  EXPECT_EQ(task_row(id), R"(["running",null])");
}

}  // namespace
}  // namespace blackbox
