/*
 * Carries the part of File that needs no system calls of its own: passing on ownership of the
 * handle, and checking the options before the backend opens anything. A moved-from File is left
 * with -1, so two objects never own one handle.
 */
#include "platform/file.hpp"

#include <utility>

#include "file_backend.hpp"

namespace platform {

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // Closes the handle held so far, which would leak once overwritten.
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

File::~File() { close(); }

IoResult<File> File::open(const std::filesystem::path& path, const OpenOptions& options) {
  if (!options.read && !options.write && !options.append) {
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "no access mode requested"));
  }
  if (options.truncate && !options.write && !options.append) {
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "truncate requires write access"));
  }
  auto handle = backend::open_file(path, options);
  if (!handle) return std::unexpected(std::move(handle.error()));
  return File(*handle);
}

}  // namespace platform
