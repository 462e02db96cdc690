/*
 * Follows tasks in the local queue from creation through claim to completion. A claim marks the
 * task running, gives it an attempt number and starts a lease; completing it needs the owning
 * subject, that attempt number, and either a live lease or a repeat of the outcome already stored.
 * The tests move lease_until directly in the database, so expiry is reached without waiting.
 */
#include <gtest/gtest.h>

#include "desktop_core/local_tasks.hpp"
#include "same_second.hpp"
#include "temp_state.hpp"

namespace {

using desktop_core::ErrorCode;
using desktop_core::LocalTaskOutcome;

class LocalQueue : public test_support::StateFixture {
 protected:
  std::int64_t add_task() { return *desktop_core::create_task(store_, "A"); }
  // Moves a claim's lease so it ends `seconds` from now.
  void lease_ends_in(std::int64_t id, std::int64_t seconds) {
    // The lease is stored as an absolute time in whole seconds, so 0 makes it end in the current
    // second.
    exec("UPDATE task SET lease_until=" + std::to_string(now() + seconds) + " WHERE id=" + std::to_string(id));
  }
};

TEST_F(LocalQueue, ClaimTakesLowestPendingUnderOneLiveLease) {
  const auto first = add_task();
  add_task();
  auto claimed = desktop_core::claim_task(store_.path, "A");
  // Two layers are checked: the outer one says whether the call worked, the inner one whether a
  // task was handed out. Having nothing to claim is a success with an empty inner value.
  ASSERT_TRUE(claimed.has_value() && claimed->has_value());
  EXPECT_EQ((*claimed)->id, first);
  EXPECT_EQ((*claimed)->attempt, 1);
  EXPECT_EQ((*claimed)->status, "running");
  EXPECT_GE(scalar("SELECT lease_until FROM task WHERE id=" + std::to_string(first)) - now(), 44);
  // The second task is still pending, yet nothing is handed out: a subject with a live lease gets
  // no further task.
  auto again = desktop_core::claim_task(store_.path, "A");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  EXPECT_NE(scalar("SELECT last_seen FROM subject WHERE id='A'"), 0);
}

TEST_F(LocalQueue, ExpiredLeaseIsClaimedAgainAndOldAttemptRefused) {
  const auto id = add_task();
  ASSERT_TRUE(desktop_core::claim_task(store_.path, "A").has_value());
  lease_ends_in(id, 0);  // a lease ending now is over
  auto again = desktop_core::claim_task(store_.path, "A");
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->attempt, 2);
  // The attempt number tells the two claims of one task apart. Attempt 1 lost the task when
  // attempt 2 began, so its late result is refused even though subject and task id match.
  auto stale = desktop_core::complete_task(store_.path, "A", id, 1, LocalTaskOutcome::Succeeded);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(), "任务不存在、归属不符或领取已失效");
  EXPECT_TRUE(desktop_core::complete_task(store_.path, "A", id, 2, LocalTaskOutcome::Succeeded).has_value());
}

TEST_F(LocalQueue, CompletionNeedsALiveLeaseOrTheSameOutcome) {
  const auto id = add_task();
  ASSERT_TRUE(desktop_core::claim_task(store_.path, "A").has_value());
  lease_ends_in(id, 0);
  EXPECT_EQ(desktop_core::complete_task(store_.path, "A", id, 1, LocalTaskOutcome::Succeeded).error().code(),
            ErrorCode::StaleClaim);
  // One second of lease left: another subject is refused for being another
  // subject, the owner still completes. A run that crossed a second may have
  // completed already, so each run puts the claim back first.
  const auto [other_subject, owner] = test_support::same_second([&](std::int64_t t) {
    exec("UPDATE task SET status='running', lease_until=" + std::to_string(t + 1) + " WHERE id=" + std::to_string(id));
    // C++ leaves the order of these two argument calls open, so neither expected result may depend
    // on the other call having run first.
    return std::pair(desktop_core::complete_task(store_.path, "B", id, 1, LocalTaskOutcome::Succeeded),
                     desktop_core::complete_task(store_.path, "A", id, 1, LocalTaskOutcome::Failed));
  });
  ASSERT_FALSE(other_subject.has_value());
  EXPECT_EQ(other_subject.error().code(), ErrorCode::StaleClaim);
  ASSERT_TRUE(owner.has_value()) << owner.error().debug();
  EXPECT_EQ(text("SELECT status FROM task WHERE id=" + std::to_string(id)), "failed");
  // Completion clears the lease; text() gives SQL NULL as <null>.
  EXPECT_EQ(text("SELECT lease_until FROM task WHERE id=" + std::to_string(id)), "<null>");
  // Repeating the stored outcome succeeds without a lease, so a caller that missed the first reply
  // can send it again. The opposite outcome is refused and the stored status stays failed.
  EXPECT_TRUE(desktop_core::complete_task(store_.path, "A", id, 1, LocalTaskOutcome::Failed).has_value());
  EXPECT_EQ(desktop_core::complete_task(store_.path, "A", id, 1, LocalTaskOutcome::Succeeded).error().code(),
            ErrorCode::StaleClaim);
  EXPECT_EQ(text("SELECT status FROM task WHERE id=" + std::to_string(id)), "failed");
}

TEST_F(LocalQueue, UnknownSubjectChangesNothing) {
  add_task();
  EXPECT_EQ(desktop_core::touch_subject(store_.path, "Z").error().message(), "未知主体");
  EXPECT_EQ(desktop_core::claim_task(store_.path, "Z").error().code(), ErrorCode::InvalidSubject);
  // The refused claim must leave the task of subject A pending.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task WHERE status='pending'"), 1);
  ASSERT_TRUE(desktop_core::touch_subject(store_.path, "B").has_value());
  EXPECT_GE(scalar("SELECT last_seen FROM subject WHERE id='B'"), now() - 1);
}

}  // namespace
