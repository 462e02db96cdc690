// Command lines from /proc/<pid>/cmdline, NUL-separated bytes.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/process_list.hpp"

namespace platform {
namespace {

// The numeric entries of /proc are the processes; names such as "self" or "stat" fail here, and so
// does an empty name.
bool all_digits(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

// The raw cmdline file, or none when the process went away or is hidden.
bool read_cmdline(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    // Appends without clearing, so the caller has to pass an empty string.
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

// Each NUL ends one argument: "a\0\0b\0" gives "a", "" and "b", so empty arguments survive. A last
// piece without a NUL is kept too, and empty input gives no arguments.
std::vector<std::string> split_arguments(std::string_view raw) {
  std::vector<std::string> args;
  while (!raw.empty()) {
    const std::size_t nul = raw.find('\0');
    args.emplace_back(raw.substr(0, nul));
    raw = nul == std::string_view::npos ? std::string_view{} : raw.substr(nul + 1);
  }
  return args;
}

}  // namespace

IoResult<std::vector<std::vector<std::string>>> process_command_lines() {
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  if (!proc) return std::unexpected(IoError::last_os_error());
  std::vector<std::vector<std::string>> lines;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared here and after each process, because a failed open or read would otherwise look like a
  // failed listing.
  errno = 0;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (!all_digits(entry->d_name)) continue;
    std::string raw;
    if (read_cmdline(std::string("/proc/") + entry->d_name + "/cmdline", raw)) lines.push_back(split_arguments(raw));
    errno = 0;
  }
  if (errno != 0) return std::unexpected(IoError::last_os_error());
  return lines;
}

}  // namespace platform
