// Whole-file locks on Linux: open-file-description locks on descriptors that
// are closed on exec.
#include <filesystem>
#include <string>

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
using FileLockLinux = platform_test::LockFileTest;

TEST_F(FileLockLinux, OtherProcessConflicts) {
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

TEST_F(FileLockLinux, StartedProgramDoesNotInheritTheLock) {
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
