/*
 * Pushes a span through as many write calls as the kernel needs, dropping accepted bytes from the
 * front; an empty span succeeds without any call.
 */
#include "posix_io.hpp"

namespace platform::posix {

IoResult<void> write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t written = retry_eintr([&] { return ::write(fd, data.data(), data.size()); });
    if (written < 0) return std::unexpected(IoError::last_os_error());
    // Zero progress would otherwise repeat this loop forever.
    if (written == 0) return std::unexpected(IoError::custom(IoKind::WriteZero, "failed to write whole buffer"));
    data = data.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace platform::posix
