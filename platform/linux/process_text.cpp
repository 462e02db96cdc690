/*
 * Parses text in the formats of procfs without touching the file system: callers read the files
 * and pass their contents in. The number parsers cut the input into lines or blank-separated
 * fields and send each number through one strict decimal check, giving an empty optional when
 * something is absent or malformed. The remaining functions split a command line and derive a
 * display name from it or from the exe link.
 */
#include "platform/process_text.hpp"

#include <algorithm>
#include <charconv>

namespace platform::process_text {
namespace {

// Accepts the text only when the number uses all of it: "12" passes, while "", "12 " and an
// overflowing value fail.
template <class T>
bool parse_decimal(std::string_view text, T& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat) {
  while (!proc_stat.empty()) {
    const std::size_t eol = proc_stat.find('\n');
    const std::string_view line = proc_stat.substr(0, eol);
    proc_stat = eol == std::string_view::npos ? std::string_view{} : proc_stat.substr(eol + 1);
    if (line.starts_with("btime ")) {
      std::uint64_t value = 0;
      if (parse_decimal(line.substr(6), value)) return value;
      // A malformed btime line ends the search instead of letting a later line stand in for it.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<StatFields> parse_stat(std::string_view text) {
  // The process name sits in parentheses and may itself hold blanks and ")". Searching from the
  // right finds its true end: in "7 (a) b) S 1" the fields start at "S", and the parent is 1.
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(close + 1);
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
  StatFields out;
  // The size check comes first because it guards both indexes: the start time is at index 19, so
  // at least 20 fields must follow the name.
  if (fields.size() <= starttime_field || !parse_decimal(fields[ppid_field], out.parent_pid) ||
      !parse_decimal(fields[starttime_field], out.start_ticks))
    return std::nullopt;
  return out;
}

std::optional<std::uint32_t> parse_status_uid(std::string_view status) {
  while (!status.empty()) {
    const std::size_t eol = status.find('\n');
    std::string_view line = status.substr(0, eol);
    status = eol == std::string_view::npos ? std::string_view{} : status.substr(eol + 1);
    if (!line.starts_with("Uid:")) continue;
    // Real, effective, saved and file-system ids, separated by tabs.
    line.remove_prefix(4);
    std::uint32_t uid = 0;
    // Two rounds leave the second number, the effective id, in uid: "1000\t0\t0\t0" gives 0. The
    // first number must parse as well.
    for (int field = 0; field < 2; ++field) {
      const std::size_t start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) return std::nullopt;
      line.remove_prefix(start);
      // find_first_of gives npos when the last number ends the line; min turns that into the
      // line's length, which remove_prefix needs to stay in range.
      const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
      if (!parse_decimal(line.substr(0, end), uid)) return std::nullopt;
      line.remove_prefix(end);
    }
    return uid;
  }
  return std::nullopt;
}

// NUL ends an argument rather than separating two, so the final NUL adds no empty entry.
std::vector<std::string> split_cmdline(std::string_view raw) {
  std::vector<std::string> args;
  while (!raw.empty()) {
    const std::size_t nul = raw.find('\0');
    args.emplace_back(raw.substr(0, nul));
    raw = nul == std::string_view::npos ? std::string_view{} : raw.substr(nul + 1);
  }
  return args;
}

// Prefers the exe link to args[0], which a process can choose freely. The kernel appends "
// (deleted)" once the file is unlinked, so "/opt/app (deleted)" gives "app". Without a usable link
// or arguments the name is empty.
std::string executable_name(std::optional<std::string_view> exe_target, std::span<const std::string> args) {
  if (exe_target) {
    std::string_view path = *exe_target;
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
    const std::string_view name = base_name(path);
    if (!name.empty()) return std::string(name);
  }
  return args.empty() ? std::string{} : std::string(base_name(args.front()));
}

}  // namespace platform::process_text
