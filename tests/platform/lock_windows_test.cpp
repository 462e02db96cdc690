// Whole-file locks on Windows: LockFileEx ranges on non-inheritable handles,
// and a probe that never takes the lock a holder needs.
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/file.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using platform::File;
using platform_test::Peer;
using FileLockWindows = platform_test::LockFileTest;

HANDLE raw_open(const fs::path& path) {
  return ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_ALWAYS, 0, nullptr);
}

// The call another program makes when it locks the whole file, exclusive and
// never waiting; GetLastError() tells why it failed.
bool raw_whole_file_lock(HANDLE handle) {
  OVERLAPPED at{};
  return ::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0xFFFFFFFF, 0xFFFFFFFF, &at) != 0;
}

TEST_F(FileLockWindows, OtherProgramsLockingTheWholeFileCollideWithUs) {
  File first = open_lock_file(path);
  File second = open_lock_file(path);
  ASSERT_TRUE(first.try_lock().value());

  HANDLE raw = raw_open(path);
  ASSERT_NE(raw, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(raw_whole_file_lock(raw));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));

  first.close();
  EXPECT_TRUE(raw_whole_file_lock(raw));
  EXPECT_FALSE(second.try_lock().value());
  EXPECT_TRUE(second.locked_by_other().has_value());
  ::CloseHandle(raw);
  EXPECT_TRUE(second.try_lock().value());
}

TEST_F(FileLockWindows, HolderStartingDuringAProbeStillGetsTheLock) {
  // A probe in the middle of its check holds the probe byte, shared. Played
  // here by a raw handle that keeps it until released.
  HANDLE probing = raw_open(path);
  ASSERT_NE(probing, INVALID_HANDLE_VALUE);
  OVERLAPPED probe_byte{};
  probe_byte.Offset = 0xFFFFFFFF;
  probe_byte.OffsetHigh = 0xFFFFFFFF;
  ASSERT_TRUE(::LockFileEx(probing, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &probe_byte));

  File other_probe = open_lock_file(path);
  EXPECT_FALSE(other_probe.locked_by_other().value());

  std::atomic<int> taken{-1};
  std::thread desktop([&] {
    File lock = open_lock_file(path);
    const auto result = lock.try_lock();
    taken = result.has_value() && *result ? 1 : 0;
  });
  OVERLAPPED release = probe_byte;
  ASSERT_TRUE(::UnlockFileEx(probing, 0, 1, 0, &release));
  desktop.join();
  ::CloseHandle(probing);
  EXPECT_EQ(taken, 1);
}

TEST_F(FileLockWindows, OtherProcessSeesTheLockAndCannotTakeIt) {
  const std::wstring args = L"probe \"" + path.wstring() + L"\"";
  open_lock_file(path).close();
  {
    Peer peer(args);
    EXPECT_EQ(peer.exit_code(), 1u) << "free lock";
  }
  File holder = open_lock_file(path);
  ASSERT_TRUE(holder.try_lock().value());
  Peer peer(args);
  EXPECT_EQ(peer.exit_code(), 0u) << "held lock";
}

TEST_F(FileLockWindows, StartedProgramDoesNotInheritTheLock) {
  File holder = open_lock_file(path);
  ASSERT_TRUE(holder.try_lock().value());
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(holder.native()), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

  Peer running(L"wait");
  holder.close();
  // Had the program inherited the handle, it would keep the lock alive.
  EXPECT_TRUE(open_lock_file(path).try_lock().value());
}

}  // namespace
