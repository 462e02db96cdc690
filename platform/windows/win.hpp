// Small Win32 helpers shared by the Windows backend (not part of the public
// interface).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"

namespace platform::win {

// UTF-8 <-> UTF-16 at the boundary of every system call. Text that does not
// convert cleanly gets U+FFFD in place of the bad part, never an exception.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// Error codes that older SDK headers lack.
inline constexpr DWORD error_stopped_on_symlink = 681;
inline constexpr DWORD error_disk_quota_exceeded = 1295;

inline std::unexpected<IoError> last_error() { return std::unexpected(IoError::last_os_error()); }

inline HANDLE as_handle(std::intptr_t value) noexcept { return reinterpret_cast<HANDLE>(value); }

// Owns a kernel handle and closes it when it goes out of scope.
class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE handle = INVALID_HANDLE_VALUE) noexcept : handle_(handle) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() {
    if (valid()) ::CloseHandle(handle_);
  }
  HANDLE get() const noexcept { return handle_; }
  bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  void reset(HANDLE handle) noexcept {
    if (valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }
  HANDLE release() noexcept {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }

 private:
  HANDLE handle_;
};

// 1970-01-01 as a FILETIME count.
inline constexpr std::int64_t unix_epoch_as_file_time = 116'444'736'000'000'000;

// A FILETIME count (100 ns since 1601) as whole Unix seconds, rounded down.
std::int64_t file_time_to_unix_seconds(std::uint64_t file_time) noexcept;

inline std::uint64_t file_time_value(const FILETIME& time) noexcept {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Writes every byte to a handle, going on after short writes.
IoResult<void> write_all(HANDLE handle, const void* data, std::size_t size);

}  // namespace platform::win
