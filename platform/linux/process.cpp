#include "platform/process.hpp"

#include <unistd.h>

namespace platform {

std::uint32_t current_pid() noexcept { return static_cast<std::uint32_t>(::getpid()); }

IoResult<std::filesystem::path> current_exe() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return std::unexpected(IoError::last_os_error());
    // A result that fills the buffer may have been cut: try a larger one.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace platform
