// The real host on a dispatcher origin, with the driver as the desktop.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <shopdesk/build_settings.hpp>

#include "blackbox_fixture.hpp"

namespace blackbox {
namespace {

using namespace std::chrono_literals;

std::string session_message(const std::string& shop, const json& extra = json::object()) {
  json message = session_of(shop);
  message["version"] = 2;
  message["type"] = "session";
  message.update(extra);
  return message.dump();
}

// Each message family has its own version number: 4 for dispatch, 2 for the session and 3 for
// pairing. The replies are compared as whole texts, so key order and spacing count.
const std::string ready_message = R"({"version":4,"type":"dispatch_ready","capabilities":["READ_SHOP_CONTEXT"]})";
const std::string ack_ok = R"({"ok":true,"type":"dispatch_ack","version":4})";
const std::string ack_refused = R"({"ok":false,"type":"dispatch_ack","version":4})";
const std::string session_ok = R"({"ok":true,"pairing":null,"version":2})";

class DispatchHostTest : public HostTest {
 protected:
  // While the lock holder runs, the host takes the desktop to be running; tests end it with
  // stop_desktop() and start another with emplace.
  void SetUp() override { lock_.emplace(hold_lock()); }

  peers::FakeExtension dispatcher() { return start_host(dispatch_origin()); }
  // A host whose connection has sent its session and registered its port.
  peers::FakeExtension registered(const std::string& shop) {
    // The order matters: dispatch_ready before a session is refused. A failed step is reported,
    // but the host is still returned.
    auto host = dispatcher();
    EXPECT_EQ(exchange(host, session_message(shop)), session_ok);
    EXPECT_EQ(exchange(host, ready_message), ack_ok);
    return host;
  }
  // A count other than one, or a null id, gives a text that matches no real id, so a later
  // comparison fails visibly.
  std::string connection_of(const std::string& shop) {
    auto rows = query(user.state_path(), fmt::format("SELECT id FROM desktop_connection WHERE shop_id='{}'", shop));
    return rows.size() == 1 && rows[0][0] ? *rows[0][0] : "<no single connection>";
  }
  std::string db_text(const std::string& sql) {
    auto rows = query(user.state_path(), sql);
    if (rows.empty()) return "<no row>";
    return rows[0][0].value_or("<null>");
  }
  // The driver writes the row as the desktop would, with the fixed attempt a1 that later reads and
  // cancels must repeat. It does not need the lock holder, so it also works after stop_desktop().
  DriverOutput request(const std::string& shop, const std::string& task) {
    return driver({"request-shop-context", session_of(shop).dump(), task, "a1"});
  }
  // The reply to `request`, passing over any delivery the host writes first.
  static std::string reply_to(peers::FakeExtension& host, std::string_view request) {
    // Failures come back as text in angle brackets, so a comparison with the expected body shows
    // what went wrong.
    if (auto sent = host.send(request); !sent) return "<send failed: " + sent.error() + ">";
    auto reply = host.recv_reply();
    return reply ? reply->body : "<" + std::string(peers::recv_error_name(reply.error())) + ">";
  }
  std::string delivery(peers::FakeExtension& host) {
    auto frame = host.recv_delivery();
    return frame ? frame->body : "<" + std::string(peers::recv_error_name(frame.error())) + ">";
  }
  void stop_desktop() {
    // Closing stdin tells the process to end, so it must come before the wait. lock_ has to hold a
    // process on entry and is empty afterwards.
    lock_->process.close_stdin();
    lock_->process.wait();
    lock_.reset();
  }

  std::optional<LockHolder> lock_;
};

TEST_F(DispatchHostTest, SessionMessages) {
  auto host = dispatcher();
  // An extra field, a message that is not an object, and an unsupported version or type are
  // refused with different texts, and none of them stores a connection row.
  EXPECT_EQ(exchange(host, session_message("shop", {{"extra", 1}})),
            R"({"error":"账号消息格式无效","ok":false,"version":2})");
  EXPECT_EQ(exchange(host, R"(["acc","L","sub","shop"])"), R"({"error":"消息格式无效","ok":false,"version":2})");
  EXPECT_EQ(exchange(host, R"({"version":4.0,"type":"session"})"),
            R"({"error":"协议版本或操作不受支持","ok":false,"version":2})");
  EXPECT_EQ(query(user.state_path(), "SELECT COUNT(*) FROM desktop_connection")[0][0], "0");
  EXPECT_EQ(exchange(host, session_message("shop")), session_ok);
  EXPECT_EQ(exchange(host, session_message("shop")), session_ok);
  EXPECT_EQ(query(user.state_path(), "SELECT account_id, account_label, subject_id, shop_id FROM desktop_connection"),
            (std::vector<Row>{{"acc", "标签", "sub", "shop"}}));
  // End of input is the host's normal way out: it exits with 0 and takes its connection row along.
  host.close_stdin();
  EXPECT_EQ(host.wait(), 0);
  EXPECT_EQ(query(user.state_path(), "SELECT COUNT(*) FROM desktop_connection")[0][0], "0");
}

TEST_F(DispatchHostTest, DispatchReadyAndAnotherShop) {
  auto host = dispatcher();
  EXPECT_EQ(exchange(host, ready_message), ack_refused) << "before any session";
  EXPECT_EQ(exchange(host, session_message("shop")), session_ok);
  // One unknown capability refuses the whole list, so not even the known part is registered.
  EXPECT_EQ(exchange(host, R"({"version":4,"type":"dispatch_ready","capabilities":["READ_SHOP_CONTEXT","x"]})"),
            ack_refused);
  EXPECT_EQ(db_text("SELECT COUNT(*) FROM desktop_dispatch_port"), "0");
  EXPECT_EQ(exchange(host, R"({"version":4,"type":"dispatch_ready","capabilities":["READ_SHOP_CONTEXT","UPLOAD_PHOTOS"]})"),
            ack_ok);
  EXPECT_EQ(db_text("SELECT capabilities FROM desktop_dispatch_port"), "READ_SHOP_CONTEXT,UPLOAD_PHOTOS");

  // The desktop stopped: the request waits in its row.
  stop_desktop();
  const auto queued = request("shop", "t1");
  ASSERT_EQ(queued.exit, 0) << queued.line;
  EXPECT_EQ(exchange(host, session_message("other")), R"({"error":"请先启动桌面客户端","ok":false,"version":2})");
  // With the desktop back the loop may hand t1 out before the session
  // arrives; the switch cancels it either way.
  lock_.emplace(hold_lock());
  // reply_to passes over t1's frame, which may arrive before the session reply. The change of shop
  // drops the port and cancels the request, since that request was made for the old shop.
  EXPECT_EQ(reply_to(host, session_message("other")), session_ok);
  EXPECT_EQ(db_text("SELECT COUNT(*) FROM desktop_dispatch_port"), "0");
  EXPECT_EQ(db_text("SELECT cancelled FROM desktop_dispatch_task"), "1");
}

TEST_F(DispatchHostTest, ShopContextRoundTrip) {
  auto host = registered("shop");
  // The driver sets the deadline to its own clock plus 30 s somewhere between these two readings,
  // which gives the bounds checked below. With before = 100 and after = 101 it must be 130 or 131.
  const auto before = unix_now();
  const auto queued = request("shop", "t1");
  const auto after = unix_now();
  ASSERT_EQ(queued.exit, 0) << queued.line;
  const std::string connection = connection_of("shop");
  EXPECT_EQ(queued.line,
            fmt::format(R"({{"connection":"{}","accountId":"acc","subjectId":"sub","shopId":"shop",)"
                        R"("capabilities":["READ_SHOP_CONTEXT"],"busy":false,"desktop":false}})",
                        connection));

  const auto frame = delivery(host);
  const auto deadline = std::stoll(db_text("SELECT deadline FROM desktop_dispatch_task"));
  EXPECT_GE(deadline, before + 30);
  EXPECT_LE(deadline, after + 30);
  // The frame's keys are sorted, and deadline and leaseUntil hold the same value, hence the
  // repeated {0}.
  EXPECT_EQ(frame, fmt::format(R"({{"task":{{"accountId":"acc","action":"READ_SHOP_CONTEXT","attemptId":"a1",)"
                               R"("deadline":{0},"leaseUntil":{0},"platform":1,"scope":{{}},"shopId":"shop",)"
                               R"("subjectId":"sub","taskId":"t1"}},"type":"task_dispatch","version":4}})",
                               deadline));

  EXPECT_EQ(driver({"read-shop-context", connection, "t1", "a1"}).line, "null");
  EXPECT_EQ(exchange(host, R"({"version":4,"type":"probe_result","taskId":"t1","attemptId":"a1","context":)"
                           R"({"shopId":"shop","profileId":"pp","subjectId":"sub","accountLabel":"页面","accountId":"acc"}})"),
            ack_ok);
  // The answer comes back in a fixed key order, not the one sent, and keeps the label given in the
  // answer instead of the session's own.
  EXPECT_EQ(driver({"read-shop-context", connection, "t1", "a1"}).line,
            R"({"accountId":"acc","accountLabel":"页面","subjectId":"sub","shopId":"shop","profileId":"pp"})");
  ASSERT_EQ(driver({"cancel", connection, "t1", "a1", "delete"}).exit, 0);
  EXPECT_EQ(db_text("SELECT COUNT(*) FROM desktop_dispatch_task"), "0");
}

TEST_F(DispatchHostTest, ACancelledRequestIsAnnouncedOnceAndOnlyWhenHandedOut) {
  auto host = registered("shop");
  const std::string connection = connection_of("shop");
  ASSERT_EQ(request("shop", "t1").exit, 0);
  EXPECT_NE(delivery(host).find(R"("taskId":"t1")"), std::string::npos);
  ASSERT_EQ(driver({"cancel", connection, "t1", "a1", "mark"}).exit, 0);
  EXPECT_EQ(delivery(host), R"({"attemptId":"a1","taskId":"t1","type":"task_cancel","version":4})");
  // The row is deleted because a connection that still holds one accepts no further request, and
  // t2 is next.
  ASSERT_EQ(driver({"cancel", connection, "t1", "a1", "delete"}).exit, 0);

  // Cancelled while the desktop was stopped, before anything went out.
  stop_desktop();
  ASSERT_EQ(request("shop", "t2").exit, 0);
  // t2 is cancelled at delivered=0, so the extension has not heard of it and must not get a
  // task_cancel.
  ASSERT_EQ(driver({"cancel", connection, "t2", "a1", "mark"}).exit, 0);
  lock_.emplace(hold_lock());
  EXPECT_EQ(exchange(host, session_message("shop")), session_ok);
  // Give the loop a few turns with the desktop back; a wrong announcement
  // would then come before the next request's frame.
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(driver({"cancel", connection, "t2", "a1", "delete"}).exit, 0);

  // The next frame is the next request: nothing came for t1 or t2 meanwhile.
  ASSERT_EQ(request("shop", "t3").exit, 0);
  EXPECT_NE(delivery(host).find(R"("taskId":"t3")"), std::string::npos);
}

TEST_F(DispatchHostTest, AnOversizedTaskIsNotWrittenAndThePortStaysOpen) {
  auto host = registered("shop");
  const std::string connection = connection_of("shop");
  // The blob alone is 1,048,576 characters, so with the JSON around it the message is over the
  // browser's 1 MiB limit. It goes in by SQL because the driver's request builds its own small
  // payload; the text has no single quote that would end the SQL literal.
  const std::string payload = json{{"taskId", "big"}, {"blob", std::string(1'048'576, 'x')}}.dump();
  execute(user.state_path(),
          fmt::format("INSERT INTO desktop_dispatch_task(connection,account_id,task_id,attempt_id,deadline,payload) "
                      "VALUES('{}','acc','big','a1',strftime('%s','now')+60,'{}')",
                      connection, payload));
  std::string delivered = "0";
  for (int turn = 0; turn < 150 && delivered == "0"; ++turn) {
    std::this_thread::sleep_for(100ms);
    delivered = db_text("SELECT delivered FROM desktop_dispatch_task");
  }
  // Marked as handed out although nothing is written: the row is used up, and the stream stays
  // usable for the session reply below.
  EXPECT_EQ(delivered, "1");
  EXPECT_EQ(exchange(host, session_message("shop")), session_ok);
  ASSERT_EQ(driver({"cancel", connection, "big", "a1", "delete"}).exit, 0);
  ASSERT_EQ(request("shop", "t1").exit, 0);
  EXPECT_NE(delivery(host).find(R"("taskId":"t1")"), std::string::npos);
}

TEST_F(DispatchHostTest, PairingRowsInsertedBySql) {
  auto host = dispatcher();
  // The pairing is offered in the session reply and again in a poll, until a code has been stored
  // for it.
  execute(user.state_path(),
          "INSERT INTO desktop_pairing(id,install_id,verifier_hash,base_url,account_id,expires_at) "
          "VALUES('p1','install','hash','https://pair.example','acc',strftime('%s','now')+120)");
  const std::string pending =
      R"({"accountId":"acc","baseUrl":"https://pair.example","id":"p1","installId":"install","verifierHash":"hash"})";
  EXPECT_EQ(exchange(host, session_message("shop")), R"({"ok":true,"pairing":)" + pending + R"(,"version":2})");
  EXPECT_EQ(exchange(host, R"({"version":3,"type":"pairing_poll"})"),
            R"({"ok":true,"pairing":)" + pending + R"(,"type":"pairing_poll","version":3})");
  const std::string code(43, 'C');
  const std::string completion = R"({"version":3,"type":"pairing_complete","id":"p1","pairingCode":")" + code + "\"}";
  EXPECT_EQ(exchange(host, completion), R"({"ok":true,"type":"pairing_complete","version":3})");
  // Repeating the same code succeeds again, so a sender that missed the reply can retry. Another
  // code, sent in array form, is refused and leaves the stored one alone.
  EXPECT_EQ(exchange(host, completion), R"({"ok":true,"type":"pairing_complete","version":3})");
  EXPECT_EQ(exchange(host, R"([3,"pairing_complete","p1",")" + std::string(43, 'D') + "\"]"),
            R"({"ok":false,"type":"pairing_complete","version":3})");
  EXPECT_EQ(query(user.state_path(), "SELECT pairing_code, error FROM desktop_pairing"),
            (std::vector<Row>{{code, std::nullopt}}));
  EXPECT_EQ(exchange(host, R"({"version":3,"type":"pairing_poll"})"),
            R"({"ok":true,"pairing":null,"type":"pairing_poll","version":3})");
}

// Several hosts and desktop drivers work the same tables at once. Every
// request reaches exactly the host of its shop, once; every answer comes
// back; a cancellation is announced at most once and only after a dispatch.
TEST_F(DispatchHostTest, RacingProcessesLoseNoRowAndShareNoTask) {
  // 4 shops with 6 rounds make 24 tasks; rounds 2 and 5 (r % 3 == 2) are cancelled, which gives 8
  // cancellations.
  constexpr int shops = 4;
  constexpr int rounds = 6;
  // Filled completely before the threads start, since they keep references to its elements and
  // growth could move them.
  std::vector<peers::FakeExtension> hosts;
  std::vector<std::string> connections;
  for (int i = 0; i < shops; ++i) {
    hosts.push_back(registered(fmt::format("shop-{}", i)));
    connections.push_back(connection_of(fmt::format("shop-{}", i)));
  }

  struct Seen {
    std::vector<int> dispatched_to;  // host index per task_dispatch
    int cancels = 0;
    bool cancel_before_dispatch = false;
  };
  std::mutex seen_mutex;
  std::map<std::string, Seen> seen;
  std::atomic<bool> stop{false};

  std::vector<std::thread> extensions;
  for (int i = 0; i < shops; ++i) {
    extensions.emplace_back([&, i] {
      auto& host = hosts[static_cast<std::size_t>(i)];
      const auto context = session_of(fmt::format("shop-{}", i));
      int refreshes = 0;
      while (!stop) {
        // The short timeout lets the thread look at stop again while no frame arrives. Another
        // error ends this extension, and the tasks it leaves unanswered show up as failures.
        auto frame = host.recv(200ms);
        if (!frame) {
          if (frame.error() != peers::RecvError::TimedOut) return;
          continue;
        }
        if (!peers::is_delivery(frame->json)) continue;
        // A task_dispatch has the id inside task, a task_cancel at the top level.
        const std::string task = frame->json.contains("task") ? frame->json["task"].value("taskId", "")
                                                              : frame->json.value("taskId", "");
        {
          std::lock_guard lock(seen_mutex);
          auto& entry = seen[task];
          if (frame->json["type"] == "task_dispatch") {
            entry.dispatched_to.push_back(i);
          } else {
            ++entry.cancels;
            // Once true it stays true: a dispatch that arrives later does not undo a cancellation
            // seen first.
            entry.cancel_before_dispatch = entry.cancel_before_dispatch || entry.dispatched_to.empty();
          }
        }
        // The answer is sent outside the lock, so a slow pipe does not hold up the other
        // extensions. A task that is being cancelled is answered too, which makes the two changes
        // race on one row.
        if (frame->json["type"] == "task_dispatch") {
          (void)host.send(json{{"version", 4}, {"type", "task_progress"}, {"taskId", task}, {"attemptId", "a1"}}.dump());
          (void)host.send(json{{"version", 4}, {"type", "probe_result"}, {"taskId", task}, {"attemptId", "a1"},
                               {"context", context}}
                              .dump());
          // The session refreshed while the desktop reads the same rows.
          if (++refreshes % 2 == 0) (void)host.send(session_message(fmt::format("shop-{}", i)));
        }
      }
    });
  }

  std::mutex failures_mutex;
  std::vector<std::string> failures;
  const auto fail = [&](std::string text) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(std::move(text));
  };
  std::vector<std::thread> desktops;
  for (int i = 0; i < shops; ++i) {
    desktops.emplace_back([&, i] {
      const std::string shop = fmt::format("shop-{}", i);
      const std::string& connection = connections[static_cast<std::size_t>(i)];
      // A desktop runs its rounds one after another and deletes the row at the end of a queued
      // one, so a connection holds at most one task at a time.
      for (int r = 0; r < rounds; ++r) {
        const std::string task = fmt::format("t-{}-{}", i, r);
        const bool cancel = r % 3 == 2;
        const auto queued = request(shop, task);
        if (queued.exit != 0) {
          fail(task + " not queued: " + queued.line);
          continue;
        }
        if (cancel) (void)driver({"cancel", connection, task, "a1", "mark"});
        std::string answer = "null";
        // Up to 150 polls with 100 ms between them. A text other than null ends the wait,
        // including the error line of a cancelled task.
        for (int poll = 0; poll < 150 && answer == "null"; ++poll) {
          answer = driver({"read-shop-context", connection, task, "a1"}).line;
          if (answer == "null") std::this_thread::sleep_for(100ms);
        }
        const bool answered = answer.starts_with(R"({"accountId":"acc")");
        // The two flags must differ: a cancelled task that still yields a context fails, and so
        // does an uncancelled one that yields none.
        if (cancel == answered) fail(fmt::format("{} (cancelled: {}) ended with {}", task, cancel, answer));
        (void)driver({"cancel", connection, task, "a1", "delete"});
      }
    });
  }
  // The desktops finish first, while the extensions still answer; setting stop earlier would leave
  // polls waiting for answers.
  for (auto& thread : desktops) thread.join();
  stop = true;
  for (auto& thread : extensions) thread.join();

  EXPECT_EQ(failures, std::vector<std::string>{});
  for (int i = 0; i < shops; ++i) {
    for (int r = 0; r < rounds; ++r) {
      const std::string task = fmt::format("t-{}-{}", i, r);
      SCOPED_TRACE(task);
      // operator[] creates an empty entry for a task that no extension saw, so a lost dispatch
      // fails the comparison below. No lock is needed once the threads are joined.
      const auto& entry = seen[task];
      // A cancelled task may be withdrawn before the hand-over, so none or one dispatch is right
      // for it.
      const bool cancelled = r % 3 == 2;
      if (!cancelled) EXPECT_EQ(entry.dispatched_to, std::vector<int>{i});
      else EXPECT_LE(entry.dispatched_to.size(), 1u);
      for (int to : entry.dispatched_to) EXPECT_EQ(to, i);
      EXPECT_LE(entry.cancels, cancelled ? 1 : 0);
      EXPECT_FALSE(entry.cancel_before_dispatch);
    }
  }
  EXPECT_EQ(db_text("SELECT COUNT(*) FROM desktop_dispatch_task"), "0");
}

}  // namespace
}  // namespace blackbox
