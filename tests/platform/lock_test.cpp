// Whole-file locks as every backend must give them: owned by one handle, so
// another handle conflicts even in the same process.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/file.hpp"
#include "test_support.hpp"

namespace {

using platform::File;
using FileLock = platform_test::LockFileTest;

TEST_F(FileLock, SecondHandleInSameProcessConflicts) {
  File first = open_lock_file(path);
  File second = open_lock_file(path);
  ASSERT_TRUE(first.try_lock().value());
  EXPECT_FALSE(second.try_lock().value());
  // Retaking through the holder's own handle is no conflict.
  EXPECT_TRUE(first.try_lock().value());
  EXPECT_TRUE(first.lock());
}

TEST_F(FileLock, ReleasedByUnlockAndByClose) {
  File holder = open_lock_file(path);
  File other = open_lock_file(path);

  ASSERT_TRUE(holder.try_lock().value());
  ASSERT_TRUE(holder.unlock());
  ASSERT_TRUE(other.try_lock().value());
  ASSERT_TRUE(other.unlock());

  ASSERT_TRUE(holder.try_lock().value());
  holder.close();
  EXPECT_TRUE(other.try_lock().value());
}

TEST_F(FileLock, ClosingAnotherDescriptorOfTheFileKeepsTheLock) {
  // Classic POSIX record locks would vanish here.
  File holder = open_lock_file(path);
  ASSERT_TRUE(holder.try_lock().value());
  open_lock_file(path).close();
  EXPECT_FALSE(open_lock_file(path).try_lock().value());
}

TEST_F(FileLock, LockedByOtherSeesTheHolderWithoutTakingTheLock) {
  File holder = open_lock_file(path);
  File probe = open_lock_file(path);
  File late = open_lock_file(path);

  EXPECT_FALSE(probe.locked_by_other().value());
  // The probe found it free but holds nothing: another handle still gets it.
  ASSERT_TRUE(holder.try_lock().value());
  EXPECT_TRUE(probe.locked_by_other().value());
  EXPECT_TRUE(late.locked_by_other().value());  // probes do not see one another
  EXPECT_FALSE(holder.locked_by_other().value());  // its own lock is not someone else's
  EXPECT_FALSE(late.try_lock().value());

  holder.close();
  EXPECT_FALSE(probe.locked_by_other().value());
  EXPECT_TRUE(late.try_lock().value());
  EXPECT_TRUE(probe.locked_by_other().value());
}

TEST_F(FileLock, WaitingLockGetsItOnceReleased) {
  File holder = open_lock_file(path);
  ASSERT_TRUE(holder.try_lock().value());
  std::atomic<bool> locked{false};
  std::thread waiter([&] {
    File mine = open_lock_file(path);
    locked = mine.lock().has_value();
    EXPECT_TRUE(mine.unlock());
  });
  ASSERT_TRUE(holder.unlock());
  waiter.join();
  EXPECT_TRUE(locked);
}

}  // namespace
