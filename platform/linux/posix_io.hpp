// Small POSIX helpers shared by the Linux backend (not part of the public
// interface).
#pragma once

#include <cerrno>
#include <cstdint>
#include <span>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/io_error.hpp"

namespace platform::posix {

// Runs a system call again for as long as a signal interrupts it.
template <class Call>
auto retry_eintr(Call&& call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Owns a descriptor and closes it when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Whether an entry is this user's and closed to everyone else. Anyone else
// who can read a private file reads what it keeps; anyone else who can
// write it or its folder can swap in one of their own.
inline bool private_to_user(const struct stat& info) {
  return info.st_uid == ::getuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Writes every byte, going on after short writes and interruptions.
IoResult<void> write_all(int fd, std::span<const std::uint8_t> data);

}  // namespace platform::posix
