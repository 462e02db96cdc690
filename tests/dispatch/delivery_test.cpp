/*
 * Tests how a queued dispatch row becomes a message for the browser extension: at the database
 * step, as message text, and through the running loop. A row starts with delivered at 0, goes to 1
 * when its task is handed out and to 2 when its cancellation is announced, so neither goes out
 * twice. The loop tests run the delivery loop on its own thread with an in-memory sink; the test
 * writes rows with SQL and waits for frames. The loop must be stopped and waited for before the
 * fixture's members go away.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "desktop_core/dispatch.hpp"
#include "dispatch_rows.hpp"
#include "native_host/delivery.hpp"
#include "same_second.hpp"

namespace dispatch_test {
namespace {

using desktop_core::json::Value;
using namespace std::chrono_literals;
namespace dc = desktop_core;
namespace nh = native_host;

class MarkDeliveredTest : public DispatchFixture {
 protected:
  std::optional<dc::DeliveredDispatch> mark() {
    auto marked = dc::mark_dispatch_delivered(store_.path, "c1");
    EXPECT_TRUE(marked.has_value()) << marked.error().debug();
    return marked.value_or(std::nullopt);
  }
};

TEST_F(MarkDeliveredTest, HandsOutOnceAndAnnouncesACancellationOnce) {
  add_live_port({.id = "c1"});
  add_task("c1", "t1", R"({"taskId":"t1"})");
  auto first = mark();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->payload, R"({"taskId":"t1"})");
  EXPECT_FALSE(first->cancelled);
  // The row now stands at delivered=1 and is not cancelled, so there is nothing left to say about
  // it until the UPDATE below.
  EXPECT_FALSE(mark().has_value());
  exec("UPDATE desktop_dispatch_task SET cancelled=1");
  auto cancel = mark();
  ASSERT_TRUE(cancel.has_value());
  EXPECT_TRUE(cancel->cancelled);
  EXPECT_EQ(task_column("delivered", "c1"), "2");
  EXPECT_FALSE(mark().has_value());
}

TEST_F(MarkDeliveredTest, WhatIsNeverSent) {
  struct Case {
    const char* name;
    std::int64_t seen_ago;
    bool port;
    std::string change;
    bool handed_out;
  };
  // The liveness window includes its end: 90 s passes and 91 s does not. A cancellation goes out
  // for a row at delivered=1 without a result; at 0 the extension has not heard of the task, and
  // at 2 it has already been told.
  const Case cases[] = {
      {"seen exactly 90 s ago", 90, true, "", true},
      {"seen 91 s ago", 91, true, "", false},
      {"no dispatch port", 0, false, "", false},
      {"cancelled before delivery", 0, true, "UPDATE desktop_dispatch_task SET cancelled=1", false},
      {"deadline equals now", 0, true, "UPDATE desktop_dispatch_task SET deadline=strftime('%s','now')", false},
      {"answered, then cancelled", 0, true,
       "UPDATE desktop_dispatch_task SET delivered=1, result='{}', cancelled=1", false},
      {"announced already", 0, true, "UPDATE desktop_dispatch_task SET delivered=2, cancelled=1", false},
      {"cancellation needs no live connection", 91, false,
       "UPDATE desktop_dispatch_task SET delivered=1, cancelled=1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ages are whole seconds, so a clock tick between the inserts and mark() would turn 90
    // into 91. Clearing the three tables first lets the lambda run again from the same start.
    const auto handed_out = test_support::same_second([&](std::int64_t) {
      exec("DELETE FROM desktop_dispatch_task; DELETE FROM desktop_dispatch_port; DELETE FROM desktop_connection");
      if (c.port) add_live_port({.id = "c1", .seen_ago = c.seen_ago});
      else add_connection({.id = "c1", .seen_ago = c.seen_ago});
      add_task("c1", "t1", "{}");
      if (!c.change.empty()) exec(c.change);
      return mark().has_value();
    });
    EXPECT_EQ(handed_out, c.handed_out);
  }
}

// A dispatch wraps the payload under task, while a cancellation carries just the two ids. An id
// keeps its JSON type (7 or "a"), and a missing id, or a payload that is not an object, gives null
// instead of an error.
TEST(DeliveryMessage, Forms) {
  const auto payload = Value::parse(R"({"taskId":"t1","attemptId":7,"scope":{},"action":"READ_SHOP_CONTEXT"})");
  EXPECT_EQ(nh::delivery_message(payload, false).dump(),
            R"({"task":{"action":"READ_SHOP_CONTEXT","attemptId":7,"scope":{},"taskId":"t1"},"type":"task_dispatch","version":4})");
  EXPECT_EQ(nh::delivery_message(payload, true).dump(),
            R"({"attemptId":7,"taskId":"t1","type":"task_cancel","version":4})");
  EXPECT_EQ(nh::delivery_message(Value::parse(R"({"attemptId":"a"})"), true).dump(),
            R"({"attemptId":"a","taskId":null,"type":"task_cancel","version":4})");
  EXPECT_EQ(nh::delivery_message(Value::parse("[1]"), true).dump(),
            R"({"attemptId":null,"taskId":null,"type":"task_cancel","version":4})");
}

// Frames the loop writes, kept in memory; a failing sink stands for a
// closed standard output.
class MemorySink {
 public:
  // The returned function holds a pointer to this object, so the MemorySink must outlive the loop
  // that writes to it. Each call is taken as one whole frame, whose first four bytes are the
  // native messaging length prefix; the rest is kept as text.
  nh::ByteSink sink() {
    return {[this](std::span<const std::uint8_t> bytes) -> platform::IoResult<void> {
      std::lock_guard lock(mutex_);
      if (failing_) return std::unexpected(platform::IoError::custom(platform::IoKind::BrokenPipe, "closed"));
      frames_.emplace_back(bytes.begin() + 4, bytes.end());
      changed_.notify_all();
      return {};
    }};
  }
  // The n-th frame (from 0), waiting for it up to a generous deadline.
  std::optional<std::string> frame(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 15s, [&] { return frames_.size() > n; })) return std::nullopt;
    return frames_[n];
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  void fail() {
    std::lock_guard lock(mutex_);
    failing_ = true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> frames_;
  bool failing_ = false;
};

class DeliveryLoopTest : public RunningDesktopFixture {
 protected:
  void SetUp() override {
    RunningDesktopFixture::SetUp();
    add_live_port({.id = "c1"});
    ended_ = std::async(std::launch::async, [this, sink = sink_.sink()] {
      nh::dispatch_delivery_loop(store_.path, "c1", stop_, active_, sink);
    });
  }
  // Closing the signal first is what lets the wait finish. The loop's thread uses the store, the
  // signal and the sink, which must exist until it returns.
  void TearDown() override {
    stop_.close();
    ended_.wait();
  }
  // Waits, up to a generous deadline, until the loop has taken c1's row.
  bool marked_in_time() {
    for (int turn = 0; turn < 150; ++turn) {
      if (task_column("delivered", "c1") != "0") return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // True when the loop ended by itself within a generous deadline.
  bool ends_by_itself() { return ended_.wait_for(15s) == std::future_status::ready; }

  nh::StopSignal stop_;
  std::atomic<bool> active_{true};
  MemorySink sink_;
  // Declared after the members the loop uses, so it is destroyed before them; the future of a
  // std::async task blocks in its destructor until the task ends.
  std::future<void> ended_;
};

TEST_F(DeliveryLoopTest, DeliversThenAnnouncesTheCancellationOnce) {
  add_task("c1", "t1", R"({"taskId":"t1","attemptId":"a1"})");
  EXPECT_EQ(sink_.frame(0), R"({"task":{"attemptId":"a1","taskId":"t1"},"type":"task_dispatch","version":4})");
  exec("UPDATE desktop_dispatch_task SET cancelled=1");
  EXPECT_EQ(sink_.frame(1), R"({"attemptId":"a1","taskId":"t1","type":"task_cancel","version":4})");
  // The next row shows that no second announcement came in between.
  exec("DELETE FROM desktop_dispatch_task");
  add_task("c1", "t2", R"({"taskId":"t2"})");
  EXPECT_EQ(sink_.frame(2), R"({"task":{"taskId":"t2"},"type":"task_dispatch","version":4})");
  stop_.close();
  EXPECT_TRUE(ends_by_itself());
  // Counted after the loop has ended, when no further frame can arrive.
  EXPECT_EQ(sink_.count(), 3u);
}

TEST_F(DeliveryLoopTest, SkipsUnreadableAndOversizedPayloadsAndGoesOn) {
  // Neither is written: the first does not read, the second is over the
  // browser's frame limit. Only the next row shows up on the stream.
  for (const std::string& payload :
       {std::string("not json"), R"({"taskId":"big","blob":")" + std::string(1'048'576, 'x') + "\"}"}) {
    add_task("c1", "skipped", payload);
    ASSERT_TRUE(marked_in_time());
    // The mark is set although no frame follows, so a row that cannot be sent is used up rather
    // than retried.
    EXPECT_EQ(task_column("delivered", "c1"), "1");
    exec("DELETE FROM desktop_dispatch_task");
  }
  add_task("c1", "t2", R"({"taskId":"t2"})");
  EXPECT_EQ(sink_.frame(0), R"({"task":{"taskId":"t2"},"type":"task_dispatch","version":4})");
  EXPECT_EQ(sink_.count(), 1u);
  EXPECT_NE(ended_.wait_for(0s), std::future_status::ready);
}

// Neither the stop signal nor active_ is touched here, so the failed write is what ends the loop.
TEST_F(DeliveryLoopTest, EndsWhenTheOutputCannotBeWritten) {
  sink_.fail();
  add_task("c1", "t1", R"({"taskId":"t1"})");
  EXPECT_TRUE(ends_by_itself());
}

}  // namespace
}  // namespace dispatch_test
