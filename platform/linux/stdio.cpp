#include "platform/stdio.hpp"

#include <csignal>

#include <unistd.h>

#include "posix_io.hpp"

namespace platform {

void prepare_binary_stdio() noexcept {
  // A reader that goes away must show as EPIPE on the write, not end the
  // process before it can clean up.
  std::signal(SIGPIPE, SIG_IGN);
}

IoResult<std::size_t> read_stdin(std::span<std::uint8_t> buffer) {
  const ssize_t got = posix::retry_eintr([&] { return ::read(STDIN_FILENO, buffer.data(), buffer.size()); });
  if (got < 0) return std::unexpected(IoError::last_os_error());
  return static_cast<std::size_t>(got);
}

IoResult<void> write_stdout(std::span<const std::uint8_t> data) { return posix::write_all(STDOUT_FILENO, data); }

void write_stderr(std::string_view text) noexcept {
  try {
    [[maybe_unused]] const auto ignored = posix::write_all(
        STDERR_FILENO, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  } catch (...) {
    // Nothing sensible can report a failure to write the error stream.
  }
}

}  // namespace platform
