// The version-1 local task queue through the real host, with the desktop
// driver holding the lock: replies byte for byte, and the rows behind them.
#include <chrono>

#include "blackbox_fixture.hpp"

namespace blackbox {
namespace {

// The three request builders go through dump(), so their bodies are well-formed JSON. Bodies that
// must be broken, or must repeat a key, are written out as raw text in bad_requests instead.
std::string ping(std::string_view subject) {
  return json{{"version", 1}, {"type", "ping"}, {"subjectId", subject}}.dump();
}
std::string claim(std::string_view subject) {
  return json{{"version", 1}, {"type", "claim"}, {"subjectId", subject}}.dump();
}
// Task and attempt are passed on unchecked, so a test can name an attempt that was never handed
// out, such as 0, or the id of a task that does not exist.
std::string complete(std::string_view subject, std::int64_t task, std::int64_t attempt, std::string_view outcome) {
  return json{{"version", 1},      {"type", "complete"}, {"subjectId", subject},
              {"taskId", task},    {"attempt", attempt}, {"outcome", outcome}}
      .dump();
}

// One text answers a missing task, another subject's task and an outdated attempt alike, so a test
// that expects it cannot tell from the reply which check refused.
const std::string v1_stale = error_reply("任务不存在、归属不符或领取已失效");
// The same bytes answer a ping, an accepted completion and a claim that finds nothing to hand out.
// What really happened shows only in the rows or in the steps that follow.
const std::string no_data = ok_reply(nullptr);

struct Step {
  std::string request;
  std::string reply;
};

class V1Queue : public HostTest {
 protected:
  // The lock must be held before a request is sent: without it even a well-formed request is
  // answered with the text that asks for the desktop client to be started, as V1BadRequests
  // checks.
  void SetUp() override { holder_ = hold_lock(); }

  // The reply to a claim that hands out the task, as the host writes it.
  std::string claimed(std::string_view subject, std::int64_t task, std::int64_t attempt) const {
    // The creation time is set when the task is made, outside the test's control, so it is read
    // back from the row. at(0) throws if the task does not exist.
    auto created = query(user.state_path(), "SELECT created_at FROM task WHERE id=" + std::to_string(task)).at(0)[0];
    return ok_reply({{"id", task},
                     {"subjectId", subject},
                     {"shopId", "测试店铺 " + std::string(subject)},
                     {"status", "running"},
                     {"attempt", attempt},
                     {"createdAt", std::stoll(created.value())}});
  }

  // The columns come back as optional text in the order selected, so a lease that was cleared
  // compares equal to std::nullopt in the Row literals below.
  Row task_row(std::int64_t task) const {
    return query(user.state_path(), "SELECT status, attempt, lease_until FROM task WHERE id=" + std::to_string(task)).at(0);
  }

  // Steps share one host and one database, so their order matters: each reply depends on what the
  // earlier steps left behind. A mismatch prints its request and the remaining steps still run.
  static void run(peers::FakeExtension& host, const std::vector<Step>& steps) {
    for (const auto& step : steps) EXPECT_EQ(exchange(host, step.request), step.reply) << step.request;
  }

  // Empty until SetUp fills it, then kept as a member so that the lock outlives the whole test
  // body, including the host's exit.
  std::optional<LockHolder> holder_;
};

TEST_F(V1Queue, ClaimLeasesTheOldestTaskAndCompletionSettlesIt) {
  auto first = create_task("A");
  auto second = create_task("A");
  auto other = create_task("B");
  auto host = start_host();

  // The host reads the clock itself somewhere between the two readings, so the lease is checked
  // against a range. With before 100 and after 101, a lease end of 145 or 146 passes.
  auto before = unix_now();
  EXPECT_EQ(exchange(host, claim("A")), claimed("A", first, 1));
  auto after = unix_now();
  auto row = task_row(first);
  EXPECT_EQ(row[0], "running");
  EXPECT_EQ(row[1], "1");
  // This has to be an ASSERT, because the next lines dereference the column.
  ASSERT_TRUE(row[2]);
  EXPECT_GE(std::stoll(*row[2]), before + 45);
  EXPECT_LE(std::stoll(*row[2]), after + 45);
  auto seen = query(user.state_path(), "SELECT last_seen FROM subject WHERE id='A'").at(0)[0];
  ASSERT_TRUE(seen);
  EXPECT_GE(std::stoll(*seen), before);
  EXPECT_LE(std::stoll(*seen), after);

  // The claimed() replies are built before the first step is sent, which works because a claim
  // leaves created_at as it was. The sum second + other + 1 is greater than each id in use: with
  // ids 1, 2 and 3 it gives 6, which names no task. Subject A gets its second task only after the
  // first is settled.
  run(host, {
                // A live lease holds back the subject's other tasks, not another subject's.
                {claim("A"), no_data},
                {claim("B"), claimed("B", other, 1)},
                {complete("A", first, 1, "succeeded"), no_data},
                // A repeated completion matches again; the other outcome does not.
                {complete("A", first, 1, "succeeded"), no_data},
                {complete("A", first, 1, "failed"), v1_stale},
                {complete("A", first, 0, "succeeded"), v1_stale},
                {complete("B", first, 1, "succeeded"), v1_stale},
                {complete("A", other, 1, "succeeded"), v1_stale},
                {complete("A", second + other + 1, 1, "succeeded"), v1_stale},
                {claim("A"), claimed("A", second, 1)},
                {ping("A"), no_data},
            });

  // Settling clears the lease but keeps the attempt number, and that number is what lets a
  // repeated completion still be matched.
  EXPECT_EQ(task_row(first), (Row{"succeeded", "1", std::nullopt}));
  EXPECT_EQ(task_row(second)[0], "running");
  EXPECT_EQ(task_row(other)[0], "running");
  // End of input is the host's signal to finish, so wait() comes after it. Waiting with the pipe
  // still open could block.
  host.close_stdin();
  EXPECT_EQ(host.wait(), 0);
}

// The attempt number tells two holders of the same task apart. The second claim raises it from 1
// to 2, after which a completion that names attempt 1 is refused and one that names 2 settles the
// task.
TEST_F(V1Queue, EndedLeaseIsClaimedAgainAndTheOldAttemptIsStale) {
  auto task = create_task("A");
  auto host = start_host();
  ASSERT_EQ(exchange(host, claim("A")), claimed("A", task, 1));

  // The lease ends exactly now: no longer live for a completion, free for a claim.
  execute(user.state_path(),
          "UPDATE task SET lease_until = CAST(strftime('%s','now') AS INTEGER) WHERE id=" + std::to_string(task));
  // The steps hold even if the clock moves on after the update, since a lease that ends now has
  // also ended a second later. The first completion is refused before anyone has claimed the task
  // again, so an ended lease is enough to refuse it.
  run(host, {
                {complete("A", task, 1, "succeeded"), v1_stale},
                {claim("A"), claimed("A", task, 2)},
                {complete("A", task, 1, "succeeded"), v1_stale},
                {complete("A", task, 2, "failed"), no_data},
            });
  // A failed outcome clears the lease in the same way as a successful one, and the row keeps the
  // attempt that settled it.
  EXPECT_EQ(task_row(task), (Row{"failed", "2", std::nullopt}));
}

// taskId, attempt and outcome belong to a completion. In a ping or a claim even values of the
// wrong type are passed over, though the same values would make a completion malformed. Subject B
// has no task, so its claim succeeds without data.
TEST_F(V1Queue, KeysOutsideTheCommandAreIgnored) {
  auto host = start_host();
  run(host, {
                {R"({"version":1,"type":"ping","subjectId":"A","extra":[1,{"x":null}]})", no_data},
                {R"({"version":1,"type":"ping","subjectId":"A","taskId":"seven","attempt":null})", no_data},
                {R"({"version":1,"type":"claim","subjectId":"B","outcome":"neither"})", no_data},
            });
}

struct BadRequest {
  std::string name;
  std::string body;
  std::string error;
  bool decodes;  // a well-formed version-1 request: answered only once the desktop runs
};

const std::string malformed = "消息格式无效";
const std::string unsupported_version = "协议版本不受支持";

// The version is first read as a whole number from 0 to 255, and only then compared with 1. So 0,
// 2 and 255 are unsupported, while 256, -1, 1.0 and the text "1" are malformed.
// Version2UnknownSubject shows that the version is judged before the subject.
const std::vector<BadRequest> bad_requests = {
    {"Version2", R"({"version":2,"type":"ping","subjectId":"A"})", unsupported_version, false},
    {"Version0", R"({"version":0,"type":"ping","subjectId":"A"})", unsupported_version, false},
    {"Version255", R"({"version":255,"type":"claim","subjectId":"A"})", unsupported_version, false},
    {"Version2UnknownSubject", R"({"version":2,"type":"ping","subjectId":"Z"})", unsupported_version, false},
    {"Version256", R"({"version":256,"type":"ping","subjectId":"A"})", malformed, false},
    {"VersionNegative", R"({"version":-1,"type":"ping","subjectId":"A"})", malformed, false},
    {"VersionFraction", R"({"version":1.0,"type":"ping","subjectId":"A"})", malformed, false},
    {"VersionText", R"({"version":"1","type":"ping","subjectId":"A"})", malformed, false},
    {"NoVersion", R"({"type":"ping","subjectId":"A"})", malformed, false},
    {"NoSubject", R"({"version":1,"type":"ping"})", malformed, false},
    {"SubjectNumber", R"({"version":1,"type":"ping","subjectId":5})", malformed, false},
    {"SubjectNull", R"({"version":1,"type":"claim","subjectId":null})", malformed, false},
    {"NoType", R"({"version":1,"subjectId":"A"})", malformed, false},
    {"UnknownType", R"({"version":1,"type":"fetch","subjectId":"A"})", malformed, false},
    {"CompleteNoOutcome", R"({"version":1,"type":"complete","subjectId":"A","taskId":1,"attempt":1})", malformed, false},
    {"CompleteUnknownOutcome",
     R"({"version":1,"type":"complete","subjectId":"A","taskId":1,"attempt":1,"outcome":"done"})", malformed, false},
    {"CompleteNoTask", R"({"version":1,"type":"complete","subjectId":"A","attempt":1,"outcome":"failed"})", malformed,
     false},
    {"CompleteTaskText",
     R"({"version":1,"type":"complete","subjectId":"A","taskId":"1","attempt":1,"outcome":"failed"})", malformed,
     false},
    {"CompleteAttemptFraction",
     R"({"version":1,"type":"complete","subjectId":"A","taskId":1,"attempt":1.5,"outcome":"failed"})", malformed,
     false},
    {"DuplicateKey", R"({"version":1,"type":"ping","subjectId":"A","subjectId":"Z"})", malformed, false},
    {"NotJson", "ping A", malformed, false},
    {"TruncatedJson", R"({"version":1,"type":"ping")", malformed, false},
    {"TrailingText", R"({"version":1,"type":"ping","subjectId":"A"} x)", malformed, false},
    {"Array", R"([1,"A","ping"])", malformed, false},
    {"NotUtf8", "{\"version\":1,\"type\":\"ping\",\"subjectId\":\"\xff\"}", malformed, false},
    {"PingUnknownSubject", ping("Z"), "未知主体", true},
    {"ClaimUnknownSubject", claim("Z"), "未知主体", true},
    // The task must belong to the subject before the subject is looked at.
    {"CompleteUnknownSubject", complete("Z", 1, 1, "succeeded"), "任务不存在、归属不符或领取已失效", true},
};

// The parameter says whether the desktop lock is held while the requests are sent.
class V1BadRequests : public HostTest, public ::testing::WithParamInterface<bool> {};

TEST_P(V1BadRequests, EachGetsItsErrorAndNothingStoredChanges) {
  const bool desktop_running = GetParam();
  std::optional<LockHolder> holder;
  // Declared outside the branch so that the lock, once taken, lasts to the end of the test.
  if (desktop_running) holder = hold_lock();
  // Two tasks, so that with the desktop running the claim below leaves one running and one
  // pending, and a stray write to either kind of row would show.
  create_task("A");
  create_task("A");
  auto host = start_host();
  if (desktop_running) {
    ASSERT_EQ(json::parse(exchange(host, claim("A")))["ok"], true);
  }
  // The snapshots are taken after the claim, because the claim itself changes both tables. The
  // fixed order by id makes the later comparison independent of how the rows are returned.
  auto tasks = query(user.state_path(), "SELECT * FROM task ORDER BY id");
  auto subjects = query(user.state_path(), "SELECT * FROM subject ORDER BY id");

  for (const auto& bad : bad_requests) {
    // Only a request that decodes gets as far as the desktop check. With the desktop stopped,
    // PingUnknownSubject is told to start the client, while Version2 gets its version error in
    // both runs.
    auto error = bad.decodes && !desktop_running ? "请先启动桌面客户端" : bad.error;
    EXPECT_EQ(exchange(host, bad.body), error_reply(error)) << bad.name;
  }
  // Compared before the closing ping, so that this valid request cannot affect the comparison.
  EXPECT_EQ(query(user.state_path(), "SELECT * FROM task ORDER BY id"), tasks);
  EXPECT_EQ(query(user.state_path(), "SELECT * FROM subject ORDER BY id"), subjects);

  // The connection stays open after every error.
  EXPECT_EQ(exchange(host, ping("A")), desktop_running ? no_data : error_reply("请先启动桌面客户端"));
  host.close_stdin();
  EXPECT_EQ(host.wait(), 0);
}

// Bool() runs the test with false and with true, and the lambda turns these into the name endings
// NotRunning and Running.
INSTANTIATE_TEST_SUITE_P(Desktop, V1BadRequests, ::testing::Bool(),
                         [](const auto& desktop) { return desktop.param ? "Running" : "NotRunning"; });

}  // namespace
}  // namespace blackbox
