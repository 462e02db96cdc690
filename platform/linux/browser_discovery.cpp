// What Linux gives browser discovery: the known-folder variables only in a
// test build (Linux has no such folders), no fixed drives (Linux has no
// Program Files; only a test gives roots, through the sources), the PATH
// folders and procfs for the running processes. A candidate counts only
// when no other account can change what it runs.
#include <charconv>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <string_view>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../common/browser_discovery_backend.hpp"
#include "platform/browser_discovery.hpp"
#include "platform/process_text.hpp"
#include "shopdesk/build_settings.hpp"

namespace platform::browser_discovery {

namespace {

namespace fs = std::filesystem;

// ---- who can change a candidate ------------------------------------------------

// An entry another account could replace or change: owned by neither root
// nor this user, or writable by its group or by others (except a folder
// with the sticky bit, where only an entry's owner may replace the entry).
bool changeable_by_others(const struct stat& info) {
  if (info.st_uid != 0 && info.st_uid != ::getuid()) return true;
  if (S_ISLNK(info.st_mode) || (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return false;
  return !S_ISDIR(info.st_mode) || (info.st_mode & S_ISVTX) == 0;
}

// Whether only root and this user can change what `file` runs: the file and
// every folder and link on the way to it, through each link's target too.
// The desktop starts what discovery finds as this user, with the user's
// profile, so a file another account planted must never count.
bool out_of_others_reach(const fs::path& file) {
  if (!file.is_absolute()) return false;
  constexpr int link_limit = 40;
  std::deque<std::string> ahead;
  for (const auto& part : file.relative_path()) ahead.push_back(part.native());
  fs::path at = "/";
  struct stat info {};
  if (::lstat(at.c_str(), &info) != 0 || changeable_by_others(info)) return false;
  int links = 0;
  while (!ahead.empty()) {
    const std::string name = std::move(ahead.front());
    ahead.pop_front();
    if (name.empty() || name == ".") continue;
    // `at` is never a link, so its parent is the folder it was reached from.
    if (name == "..") {
      at = at.parent_path();
      continue;
    }
    const fs::path next = at / name;
    if (::lstat(next.c_str(), &info) != 0 || changeable_by_others(info)) return false;
    if (!S_ISLNK(info.st_mode)) {
      at = next;
      continue;
    }
    std::error_code error;
    const fs::path target = fs::read_symlink(next, error);
    if (error || ++links > link_limit) return false;
    std::vector<std::string> parts;
    for (const auto& part : target.relative_path()) parts.push_back(part.native());
    ahead.insert(ahead.begin(), parts.begin(), parts.end());
    if (target.is_absolute()) at = "/";
  }
  return true;
}

// ---- the system's own sources ---------------------------------------------------

std::string read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<fs::path> system_executable_of(std::uint32_t pid) {
  std::error_code error;
  auto target = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error);
  if (error) return std::nullopt;
  return target;
}

std::vector<RunningProcess> system_running_processes() {
  std::vector<RunningProcess> processes;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return processes;
  while (const dirent* entry = ::readdir(proc)) {
    std::uint32_t pid = 0;
    const std::string_view name(entry->d_name);
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc{} || end != name.data() + name.size()) continue;
    const auto exe = system_executable_of(pid);
    const auto args = exe ? std::vector<std::string>{}
                          : process_text::split_cmdline(read_small_file(fs::path("/proc") / std::string(name) / "cmdline"));
    std::string process_name = process_text::executable_name(
        exe ? std::optional<std::string_view>(exe->native()) : std::nullopt, args);
    if (!process_name.empty()) processes.push_back({pid, std::move(process_name)});
  }
  ::closedir(proc);
  return processes;
}

}  // namespace

namespace backend {

std::vector<fs::path> known_folders() {
  std::vector<fs::path> folders;
  if constexpr (shopdesk::build::test_seams) {
    namespace seam = shopdesk::build::seam;
    for (const char* name : {seam::appdata, seam::local_appdata, seam::program_files_x86, seam::program_files})
      if (const char* value = std::getenv(name); value != nullptr) folders.emplace_back(value);
  }
  return folders;
}

bool runnable(const fs::path& file) { return ::access(file.c_str(), X_OK) == 0 && out_of_others_reach(file); }

const bool has_path_commands = true;

std::vector<fs::path> path_folders() {
  std::vector<fs::path> folders;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return folders;
  std::string_view rest(path);
  for (;;) {
    const auto colon = rest.find(':');
    folders.emplace_back(std::string(rest.substr(0, colon)));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return folders;
}

}  // namespace backend

Sources system_sources() {
  return Sources{.fixed_drive_roots = [] { return std::vector<fs::path>{}; },
                 .running_processes = system_running_processes,
                 .executable_of = system_executable_of};
}

}  // namespace platform::browser_discovery
