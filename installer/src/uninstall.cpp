// The uninstall: only a layout with our marker, never while the desktop
// program runs. Everything it will remove is found first (the managed
// profiles' host manifests read from the profile store, read-only); then
// the program's files outside the layout go, the layout itself last. The
// data folder stays unless asked for, and then the key of its secrets goes
// with it.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop_core/profile_database.hpp"
#include "desktop_core/state.hpp"
#include "desktop_core/try.hpp"
#include "install_steps.hpp"
#include "installer/installer.hpp"
#include "platform/file.hpp"

namespace zarn::installer {

namespace {

namespace fs = std::filesystem;

bool exists_here(const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  return fs::exists(status) || fs::is_symlink(status);
}

bool desktop_running(const Places& places) {
  // The probe opens the lock file only if it is there: an uninstall creates
  // nothing in the data folder.
  const auto lock = desktop_core::desktop_lock_path(places.data_folder / "state.sqlite3");
  if (!exists_here(lock)) return false;
  auto file = platform::File::open(lock, {.read = true, .no_follow = true, .regular_only = true});
  if (!file) return false;
  auto held = file->locked_by_other();
  return held && *held;
}

// The host manifests in managed profiles that name a host of this layout.
std::expected<std::vector<fs::path>, std::string> our_host_manifests(const Places& places) {
  const auto state = places.data_folder / "state.sqlite3";
  std::vector<fs::path> found;
  if (!exists_here(desktop_core::profile_database_path(state))) return found;
  const auto unreadable = [&](const desktop_core::DesktopError& error) {
    return std::unexpected(fmt::format("无法读取浏览器配置库 {}（{}），未作任何改动。",
                                       desktop_core::profile_database_path(state).string(),
                                       desktop_core::message_text(error)));
  };
  auto db = desktop_core::open_profile_database_read_only(state);
  if (!db) return unreadable(db.error());
  auto rows = db->prepare("SELECT id, profile_revision FROM browser_profile");
  if (!rows) return unreadable(rows.error());
  for (;;) {
    auto row = rows->next_row<std::int64_t, std::int64_t>();
    if (!row) return unreadable(row.error());
    if (!*row) break;
    const auto [id, revision] = **row;
    const auto hosts = desktop_core::profile_folder(desktop_core::profile_root_path(state), id, revision) /
                       "NativeMessagingHosts";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(hosts, error)) {
      if (entry.path().extension() != ".json" || !fs::is_regular_file(entry.symlink_status(error))) continue;
      auto bytes = platform::read_file(entry.path());
      if (!bytes) continue;
      const auto manifest = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
      if (!manifest.is_object() || !manifest.contains("path") || !manifest["path"].is_string()) continue;
      if (inside(fs::path(manifest["path"].get<std::string>()), places.root)) found.push_back(entry.path());
    }
  }
  return found;
}

// The program's autostart entry, when it starts a program of this layout.
bool our_autostart_entry(const Places& places) {
  auto bytes = platform::read_file(places.autostart_entry);
  if (!bytes) return false;
  const std::string text(bytes->begin(), bytes->end());
  return text.find("Exec=\"" + places.root.string() + "/") != std::string::npos;
}

}  // namespace

std::expected<void, std::string> uninstall(const Places& places, const Options& options, const Console& console) {
  const auto marker = places.root / marker_file;
  if (!fs::is_regular_file(fs::symlink_status(marker)))
    return std::unexpected(fmt::format("在 {} 没有找到本安装程序安装的 ShopDesk，未作任何改动。", places.root.string()));
  if (desktop_running(places))
    return std::unexpected(std::string("桌面客户端正在运行，请先从托盘菜单“退出”它再卸载；未作任何改动。"));
  ZARN_TRY(lock, lock_layout(marker, false));
  ZARN_TRY(manifests, our_host_manifests(places));

  std::vector<fs::path> gone;
  std::error_code error;
  const auto remove = [&](const fs::path& path) {
    if (!exists_here(path)) return;
    if (fs::remove(path, error)) gone.push_back(path);
    else console.warn(fmt::format("注意：未能删除 {}：{}", path.string(), error.message()));
  };
  for (const auto& manifest : manifests) remove(manifest);
  if (our_autostart_entry(places)) remove(places.autostart_entry);
  auto placed = recorded_files(places);
  placed.push_back(places.applications / desktop_entry_file);
  for (const int size : icon_sizes)
    placed.push_back(places.icon_theme / fmt::format("{}x{}", size, size) / "apps" / (std::string(icon_name) + ".png"));
  for (const auto& path : placed) {
    // The command link only while it is ours; a file of that name the user
    // put there since stays.
    if (path == places.bin_link) continue;
    remove(path);
  }
  if (fs::is_symlink(fs::symlink_status(places.bin_link, error)) &&
      fs::read_symlink(places.bin_link, error) == command_target(places))
    remove(places.bin_link);
  // Only the hand-over's lock and socket live there, no data of the user's.
  if (exists_here(places.instance_folder)) {
    if (fs::remove_all(places.instance_folder, error); !error) gone.push_back(places.instance_folder);
    else console.warn(fmt::format("注意：未能删除 {}：{}", places.instance_folder.string(), error.message()));
  }
  lock.close();
  fs::remove_all(places.root, error);
  if (error) return std::unexpected(fmt::format("未能删除程序目录 {}：{}", places.root.string(), error.message()));

  console.say("已卸载 ShopDesk：");
  console.say(fmt::format("  程序目录 {}", places.root.string()));
  for (const auto& path : gone) console.say(fmt::format("  {}", path.string()));
  if (options.remove_data) {
    for (const auto& folder : {places.data_folder, places.secret_folder}) {
      if (!exists_here(folder)) continue;
      fs::remove_all(folder, error);
      if (error) return std::unexpected(fmt::format("未能删除 {}：{}", folder.string(), error.message()));
      console.say(fmt::format("  {}", folder.string()));
    }
  } else if (exists_here(places.data_folder)) {
    console.say(fmt::format("数据目录保留在 {}（加 --remove-data 可一并删除）。", places.data_folder.string()));
  }
  return {};
}

}  // namespace zarn::installer
