// Where the executable of each requested browser kind is on this computer.
// Every call searches afresh (no cache), never fails, writes no log and only
// reads: the registry store, the known-folder variables APPDATA,
// LOCALAPPDATA, ProgramFiles(x86) and ProgramFiles (on Linux both only in a
// test build), the fixed drives (Windows only), the running processes and,
// on Linux, the folders of PATH. On Linux a candidate that another account
// could change (the file, or a folder or link on the way to it) is never
// found.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::browser_discovery {

// In the fixed order of the browser kinds.
enum class Kind { Chrome, Edge, Browser360, Ziniao, Zhanfu };

struct RunningProcess {
  std::uint32_t pid = 0;
  std::string name;  // executable file name
};

// The sources that differ between machines; `system_sources` reads the real
// ones (on Linux no fixed drive roots: it has no Program Files). Each is
// asked only while some kind is still missing.
struct Sources {
  std::function<std::vector<std::filesystem::path>()> fixed_drive_roots;
  std::function<std::vector<RunningProcess>()> running_processes;
  std::function<std::optional<std::filesystem::path>(std::uint32_t pid)> executable_of;
};
Sources system_sources();

// Each kind found at most once; kinds not found are absent.
std::map<Kind, std::filesystem::path> discover_browser_executables(std::span<const Kind> kinds);
std::map<Kind, std::filesystem::path> discover_browser_executables(std::span<const Kind> kinds,
                                                                   const Sources& sources);

}  // namespace platform::browser_discovery
