#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/file.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using platform::File;
using platform::OpenOptions;
using platform_test::TempDir;

File open_lock_file(const fs::path& path) {
  auto file = File::open(path, OpenOptions{.read = true, .write = true, .create = true});
  EXPECT_TRUE(file) << file.error().debug();
  return std::move(*file);
}

class FileLock : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path path = dir / "state.desktop.lock";
};

TEST_F(FileLock, SecondHandleInSameProcessConflicts) {
  File first = open_lock_file(path);
  File second = open_lock_file(path);
  ASSERT_TRUE(first.try_lock().value());
  EXPECT_FALSE(second.try_lock().value());
  // Retaking through the holder's own handle is no conflict.
  EXPECT_TRUE(first.try_lock().value());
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

TEST_F(FileLock, OtherProcessConflicts) {
  File holder = open_lock_file(path);
  ASSERT_TRUE(holder.try_lock().value());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto file = File::open(path, OpenOptions{.read = true, .write = true});
    if (!file) ::_exit(3);
    const auto probed = file->locked_by_other();
    const auto taken = file->try_lock();
    ::_exit(!probed || !taken ? 3 : (*probed && !*taken ? 0 : 1));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Starts /bin/sleep and returns once it has replaced the forked image, so
// that only descriptors which survive exec are left in it.
pid_t spawn_sleeper() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  char byte = 0;
  // Returns 0 (end of file) when exec closed the child's copy of the pipe.
  while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  return child;
}

bool process_has_open(pid_t pid, const fs::path& file) {
  const fs::path fd_dir = fs::path("/proc") / std::to_string(pid) / "fd";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fd_dir, error)) {
    std::error_code ignored;
    if (fs::read_symlink(entry.path(), ignored) == file) return true;
  }
  return false;
}

TEST_F(FileLock, StartedProgramDoesNotInheritTheLock) {
  const fs::path canonical = fs::canonical(dir.path()) / "state.desktop.lock";
  File holder = open_lock_file(path);
  ASSERT_TRUE(holder.try_lock().value());
  const pid_t child = spawn_sleeper();
  ASSERT_GT(child, 0);

  EXPECT_FALSE(process_has_open(child, canonical));
  holder.close();
  // Had the program inherited the descriptor, it would keep the lock alive.
  EXPECT_TRUE(open_lock_file(path).try_lock().value());

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
