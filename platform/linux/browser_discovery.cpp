// What Linux gives browser discovery: the known-folder variables only in a
// test build (Linux has no such folders), the executable bit, the PATH
// folders, the local block-device file systems for fixed drives and procfs
// for the running processes.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>

#include <dirent.h>
#include <unistd.h>

#include "../common/browser_discovery_backend.hpp"
#include "platform/browser_discovery.hpp"
#include "platform/process_text.hpp"
#include "shopdesk/build_settings.hpp"

namespace platform::browser_discovery {

namespace {

namespace fs = std::filesystem;

// ---- the system's own sources ---------------------------------------------------

std::string read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Mount-table fields escape blanks as octal ("\040").
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      const auto digits = field.substr(i + 1, 3);
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 8);
      if (error == std::errc{} && end == digits.data() + digits.size()) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

bool is_removable_device(const std::string& device) {
  const auto name = fs::path(device).filename();
  std::error_code error;
  const auto block = fs::canonical(fs::path("/sys/class/block") / name, error);
  if (error) return false;
  for (const auto& folder : {block, block.parent_path()})
    if (read_small_file(folder / "removable").starts_with("1")) return true;
  return false;
}

// "/" first, then every other local, non-removable block-device file
// system: the counterpart of the fixed drives.
std::vector<fs::path> system_fixed_drive_roots() {
  static const std::set<std::string_view> local_types{"ext2", "ext3", "ext4", "xfs",  "btrfs", "f2fs",
                                                      "vfat", "exfat", "ntfs", "ntfs3", "jfs", "reiserfs"};
  std::vector<fs::path> roots{"/"};
  std::ifstream mounts("/proc/self/mounts");
  std::string device, mount_point, type, rest;
  while (mounts >> device >> mount_point >> type && std::getline(mounts, rest)) {
    if (!device.starts_with("/dev/") || !local_types.contains(type) || is_removable_device(device)) continue;
    fs::path root(unescape_mount_field(mount_point));
    if (std::ranges::find(roots, root) == roots.end()) roots.push_back(std::move(root));
  }
  return roots;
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

bool runnable(const fs::path& file) { return ::access(file.c_str(), X_OK) == 0; }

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
  return Sources{.fixed_drive_roots = system_fixed_drive_roots,
                 .running_processes = system_running_processes,
                 .executable_of = system_executable_of};
}

}  // namespace platform::browser_discovery
