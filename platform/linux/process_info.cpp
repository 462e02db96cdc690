// Process facts from procfs, one process at a time.
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "platform/process_text.hpp"

namespace platform {
namespace {

// Reads a whole procfs file; procfs reports sizes of 0, so read until EOF.
IoResult<std::string> read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError error = IoError::last_os_error();
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Boot time in Unix seconds, the base of every start time in procfs.
IoResult<std::uint64_t> boot_time() {
  auto stat = read_proc_file("/proc/stat");
  if (!stat) return std::unexpected(std::move(stat.error()));
  if (const auto seconds = process_text::parse_boot_time(*stat)) return *seconds;
  return std::unexpected(IoError::custom(IoKind::InvalidData, "no boot time in /proc/stat"));
}

// The target of the exe link, none when it cannot be read.
std::optional<std::string> exe_target(const std::string& dir) {
  char target[4096];
  const ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target);
  if (n <= 0) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(n));
}

}  // namespace

IoResult<std::optional<ProcessInfo>> process_info(std::uint32_t pid) {
  auto btime = boot_time();
  if (!btime) return std::unexpected(std::move(btime.error()));
  if (pid == 0) return std::nullopt;

  const std::string dir = "/proc/" + std::to_string(pid);
  auto stat = read_proc_file(dir + "/stat");
  if (!stat) return std::nullopt;  // gone, or hidden from us: not in our table

  const auto fields = process_text::parse_stat(*stat);
  if (!fields) return std::nullopt;
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return std::unexpected(IoError::last_os_error());

  ProcessInfo info;
  if (fields->parent_pid != 0) info.parent_pid = fields->parent_pid;
  info.start_time = *btime + fields->start_ticks / static_cast<std::uint64_t>(ticks_per_second);
  if (auto cmdline = read_proc_file(dir + "/cmdline")) info.args = process_text::split_cmdline(*cmdline);
  const auto exe = exe_target(dir);
  info.name = process_text::executable_name(exe, info.args);
  return info;
}

IoResult<std::vector<ProcessCommandLine>> process_command_lines() {
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  if (!proc) return std::unexpected(IoError::last_os_error());
  const auto is_pid = [](std::string_view name) {
    return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const auto self = ::getuid();
  std::vector<ProcessCommandLine> lines;
  errno = 0;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (!is_pid(entry->d_name)) continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    // A process that went away or hides its command line is left out. Its
    // user comes from `status`, not the owner of its folder, which is root
    // for a process that made itself undumpable.
    auto status = read_proc_file(dir + "/status");
    const auto uid = status ? process_text::parse_status_uid(*status) : std::nullopt;
    if (auto cmdline = read_proc_file(dir + "/cmdline"); uid && cmdline)
      lines.push_back({.current_user = *uid == self, .args = process_text::split_cmdline(*cmdline)});
    errno = 0;
  }
  if (errno != 0) return std::unexpected(IoError::last_os_error());
  return lines;
}

}  // namespace platform
