// Process facts from procfs, one process at a time.
#include <cerrno>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/process.hpp"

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

template <class T>
bool parse_decimal(std::string_view text, T& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

// Boot time in Unix seconds, the base of every start time in procfs.
IoResult<std::uint64_t> boot_time() {
  auto stat = read_proc_file("/proc/stat");
  if (!stat) return std::unexpected(std::move(stat.error()));
  std::string_view rest = *stat;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    if (line.starts_with("btime ")) {
      std::uint64_t value = 0;
      if (parse_decimal(line.substr(6), value)) return value;
      break;
    }
  }
  return std::unexpected(IoError::custom(IoKind::InvalidData, "no boot time in /proc/stat"));
}

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> split_cmdline(std::string_view raw) {
  std::vector<std::string> args;
  while (!raw.empty()) {
    const std::size_t nul = raw.find('\0');
    args.emplace_back(raw.substr(0, nul));
    raw = nul == std::string_view::npos ? std::string_view{} : raw.substr(nul + 1);
  }
  return args;
}

// The exe link names the file that was executed; the kernel marks a file
// replaced since then with this suffix, which is not part of its name.
std::string executable_name(const std::string& dir, const std::vector<std::string>& args) {
  char target[4096];
  const ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target);
  if (n > 0) {
    std::string_view path(target, static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
    const std::string_view name = base_name(path);
    if (!name.empty()) return std::string(name);
  }
  return args.empty() ? std::string{} : std::string(base_name(args.front()));
}

}  // namespace

IoResult<std::optional<ProcessInfo>> process_info(std::uint32_t pid) {
  auto btime = boot_time();
  if (!btime) return std::unexpected(std::move(btime.error()));
  if (pid == 0) return std::nullopt;

  const std::string dir = "/proc/" + std::to_string(pid);
  auto stat = read_proc_file(dir + "/stat");
  if (!stat) return std::nullopt;  // gone, or hidden from us: not in our table

  // The command name in parentheses may itself hold spaces and ")".
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  // fields[0] is the state (field 3 of stat), so field N sits at N - 3.
  constexpr std::size_t ppid_field = 4 - 3, starttime_field = 22 - 3;
  std::uint32_t ppid = 0;
  std::uint64_t start_ticks = 0;
  if (fields.size() <= starttime_field || !parse_decimal(fields[ppid_field], ppid) ||
      !parse_decimal(fields[starttime_field], start_ticks)) {
    return std::nullopt;
  }
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return std::unexpected(IoError::last_os_error());

  ProcessInfo info;
  if (ppid != 0) info.parent_pid = ppid;
  info.start_time = *btime + start_ticks / static_cast<std::uint64_t>(ticks_per_second);
  if (auto cmdline = read_proc_file(dir + "/cmdline")) info.args = split_cmdline(*cmdline);
  info.name = executable_name(dir, info.args);
  return info;
}

IoResult<std::vector<std::vector<std::string>>> process_command_lines() {
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  if (!proc) return std::unexpected(IoError::last_os_error());
  const auto is_pid = [](std::string_view name) {
    return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
  };
  std::vector<std::vector<std::string>> lines;
  errno = 0;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (!is_pid(entry->d_name)) continue;
    // A process that went away or hides its command line is left out.
    if (auto cmdline = read_proc_file(std::string("/proc/") + entry->d_name + "/cmdline")) {
      lines.push_back(split_cmdline(*cmdline));
    }
    errno = 0;
  }
  if (errno != 0) return std::unexpected(IoError::last_os_error());
  return lines;
}

}  // namespace platform
