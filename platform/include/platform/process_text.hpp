// What procfs says about processes, read from its texts alone: the boot
// time, the part of a process's `stat` we use, the user it runs as, the
// arguments of its `cmdline` and the name it goes by. The readers of the process table (`process.hpp`, the process
// stage of browser discovery) read the files; these only parse, so every
// text a process can make procfs show goes through one place. Linux only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::process_text {

struct StatFields {
  std::uint32_t parent_pid = 0;  // 0: none
  std::uint64_t start_ticks = 0;  // clock ticks after boot
  friend bool operator==(const StatFields&, const StatFields&) = default;
};

// The boot time in Unix seconds (the `btime` line of `/proc/stat`), the
// base of every start time.
std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat);

// `/proc/<pid>/stat`. The command name in parentheses is whatever the
// process chose (spaces, ")" and new lines included), so the fields are
// counted after the last ")". None when the text does not hold them.
std::optional<StatFields> parse_stat(std::string_view text);

// The effective user id from `/proc/<pid>/status` (the second number of its
// "Uid:" line; the kernel escapes line breaks in the command name above it).
// None when the text does not hold it.
std::optional<std::uint32_t> parse_status_uid(std::string_view status);

// `/proc/<pid>/cmdline`: each argument ends with a NUL, the last one may
// lack it.
std::vector<std::string> split_cmdline(std::string_view raw);

// The file name the process runs: the base name of the target of its `exe`
// link (none when the link cannot be read), without the " (deleted)" the
// kernel adds once that file was replaced; else the base name of its first
// argument. Never the kernel's `comm`, which is cut at 15 bytes.
std::string executable_name(std::optional<std::string_view> exe_target, std::span<const std::string> args);

}  // namespace platform::process_text
