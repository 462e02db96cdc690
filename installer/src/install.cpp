// The install, in the order its promise needs (installer.hpp):
//   1. read the package: a file (its signature checked first, against the
//      built-in key, before a single entry is looked at) or the unpacked
//      folder the installer runs from; every entry it must hold;
//   2. read the layout it meets: ours (the marker) or nothing, and the
//      version installed, which must not be newer;
//   3. the use notice, on a first install;
//   4. the free space;
//   5. only now change things: the new version folder, the icons, the
//      desktop entry and the command link, then the switch of `current`;
//      a failure on the way removes what this run made;
//   6. say where everything went.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "desktop_core/try.hpp"
#include "install_steps.hpp"
#include "installer/installer.hpp"
#include "platform/autostart.hpp"
#include "platform/base64.hpp"
#include "platform/file.hpp"
#include "release_package/layout.hpp"
#include "release_package/minisign.hpp"
#include "release_package/ustar.hpp"
#include "release_package/version.hpp"
#include "shopdesk/build_settings.hpp"

namespace zarn::installer {

namespace {

namespace fs = std::filesystem;
namespace rp = release_package;
using Bytes = std::vector<std::uint8_t>;

// Room kept free beyond the package's own bytes: file-system blocks and the
// few small files written beside it.
constexpr std::uintmax_t space_margin = 4 * 1024 * 1024;

std::string text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// The package's entries with the bytes they point into.
struct Package {
  std::vector<Bytes> storage;
  std::vector<rp::UstarEntry> entries;
  std::string version;
  std::string notice;
  std::string desktop_entry;
  std::uintmax_t bytes = 0;
  std::optional<std::string> signed_comment;  // when a signature came with it
};

std::expected<Bytes, std::string> read_limited(const fs::path& path, std::uintmax_t limit, std::string_view what) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return std::unexpected(fmt::format("无法读取{} {}：{}", what, path.string(), error.message()));
  if (size > limit) return std::unexpected(fmt::format("{} {} 过大（{} 字节）。", what, path.string(), size));
  auto bytes = platform::read_file(path);
  if (!bytes) return std::unexpected(fmt::format("无法读取{} {}：{}", what, path.string(), bytes.error().message));
  return std::move(*bytes);
}

// The file's signature under the built-in key; its trusted comment. Nothing
// of the package is read before this holds.
std::expected<std::string, std::string> check_signature(const fs::path& package_path,
                                                        std::span<const std::uint8_t> archive,
                                                        const fs::path& signature_path) {
  const auto key = rp::parse_minisign_key(shopdesk::build::update_pubkey);
  if (!key) return std::unexpected(std::string("此安装程序没有内置验签公钥，无法核对签名，未作任何改动。"));
  ZARN_TRY(signature, read_limited(signature_path, 64 * 1024, "签名文件"));
  auto comment = rp::verify_minisign(*key, archive, platform::base64_encode(signature));
  if (!comment)
    return std::unexpected(fmt::format("安装包 {} 的签名不成立（不是本程序的发布者签署的，或文件已损坏），未作任何改动。",
                                       package_path.string()));
  return std::move(*comment);
}

std::expected<Package, std::string> read_package_file(const Options& options) {
  const auto& path = *options.package;
  ZARN_TRY(archive, read_limited(path, shopdesk::build::update_package_limit, "安装包"));
  Package package;
  if (options.signature) {
    ZARN_TRY(comment, check_signature(path, archive, *options.signature));
    package.signed_comment = std::move(comment);
  }
  package.storage.push_back(std::move(archive));
  auto entries = rp::read_ustar(package.storage.front());
  if (!entries)
    return std::unexpected(fmt::format("安装包 {} 已损坏（{}），未作任何改动。", path.string(), entries.error()));
  package.entries = std::move(*entries);
  return package;
}

std::string icon_entry(int size) { return fmt::format("icons/{}x{}.png", size, size); }

// The files every package holds besides its programs.
std::vector<std::string> package_files() {
  std::vector<std::string> names{std::string(registration_file), std::string(version_file), std::string(notice_file),
                                 std::string(desktop_entry_file)};
  for (const int size : icon_sizes) names.push_back(icon_entry(size));
  return names;
}

// The unpacked package the installer runs from: the files a package holds,
// and nothing else of a folder the user may have unpacked it into. Each
// must be a regular file; a missing one is the contents check's to report.
std::expected<Package, std::string> read_package_folder(const fs::path& folder) {
  Package package;
  auto names = package_files();
  for (const auto program : {program_file, host_file, installer_file}) names.emplace_back(program);
  for (const auto& name : names) {
    std::error_code error;
    const auto status = fs::symlink_status(folder / name, error);
    if (!fs::exists(status)) continue;
    if (!fs::is_regular_file(status))
      return std::unexpected(fmt::format("安装包目录 {} 中的 {} 不是普通文件，未作任何改动。", folder.string(), name));
    ZARN_TRY(bytes, read_limited(folder / name, shopdesk::build::update_package_limit, "安装包文件"));
    package.storage.push_back(std::move(bytes));
    package.entries.push_back({.name = name,
                               .folder = false,
                               .executable = (status.permissions() & fs::perms::owner_exec) != fs::perms::none,
                               .content = package.storage.back()});
  }
  return package;
}

// Every file an installed version needs, and what they state.
std::expected<void, std::string> check_contents(Package& package) {
  const auto damaged = [](std::string what) {
    return std::unexpected(fmt::format("安装包不完整：{}，未作任何改动。", what));
  };
  for (const auto name : {program_file, host_file, installer_file}) {
    const auto entry = std::ranges::find_if(package.entries, [&](const rp::UstarEntry& e) {
      return !e.folder && e.name == fs::path(name);
    });
    if (entry == package.entries.end()) return damaged(fmt::format("缺少 {}", name));
    if (!entry->executable) return damaged(fmt::format("{} 不可执行", name));
  }
  for (const auto& name : package_files())
    if (!rp::ustar_file(package.entries, name)) return damaged(fmt::format("缺少 {}", name));

  package.version = trimmed(text_of(*rp::ustar_file(package.entries, version_file)));
  if (!rp::is_version(package.version)) return damaged(fmt::format("{} 所写的不是版本号", version_file));
  // A signature vouches for the version it names, which must be this one.
  if (package.signed_comment && !rp::trusted_comment_names_version(*package.signed_comment, package.version))
    return std::unexpected(fmt::format("安装包的签名不是为版本 {} 签署的，未作任何改动。", package.version));
  package.notice = text_of(*rp::ustar_file(package.entries, notice_file));
  package.desktop_entry = text_of(*rp::ustar_file(package.entries, desktop_entry_file));
  for (const auto& entry : package.entries) package.bytes += entry.content.size() + 4096;
  return {};
}

// The layout it meets: none, or ours.
struct Existing {
  bool root_exists = false;
  bool ours = false;                 // the marker is there
  std::optional<fs::path> current;   // the version folder `current` names
  std::optional<std::string> version;
};

std::expected<Existing, std::string> read_existing(const Places& places) {
  Existing existing;
  std::error_code error;
  const auto status = fs::symlink_status(places.root, error);
  if (fs::exists(status)) {
    if (!fs::is_directory(status))
      return std::unexpected(fmt::format("{} 已存在，但不是本安装程序建立的目录，未作任何改动。", places.root.string()));
    existing.root_exists = true;
    existing.ours = fs::is_regular_file(fs::symlink_status(places.root / marker_file, error));
    if (!existing.ours) {
      if (!fs::is_empty(places.root, error) || error)
        return std::unexpected(fmt::format("{} 中已有不是本安装程序建立的文件（没有 {}），未作任何改动。",
                                           places.root.string(), marker_file));
    } else {
      const auto link = places.root / rp::current_link;
      existing.current = rp::linked_folder(places.root, rp::current_link);
      if (!existing.current && fs::exists(fs::symlink_status(link, error)))
        return std::unexpected(fmt::format("{} 不是本安装程序建立的链接，安装目录已被改动，未作任何改动。",
                                           link.string()));
      if (existing.current) {
        if (auto stated = platform::read_file(*existing.current / version_file))
          existing.version = trimmed(text_of(*stated));
      }
    }
  }
  // The command link is ours when it names the program through `current`.
  const auto bin = fs::symlink_status(places.bin_link, error);
  if (fs::exists(bin) || fs::is_symlink(bin)) {
    const bool ours = fs::is_symlink(bin) && fs::read_symlink(places.bin_link, error) == command_target(places);
    if (!ours)
      return std::unexpected(fmt::format("{} 已存在，但不是本安装程序建立的，请先移走它；未作任何改动。",
                                         places.bin_link.string()));
  }
  return existing;
}

bool accepted_notice(const Package& package, const Options& options, const Console& console) {
  if (options.accept_notice) return true;
  console.say(package.notice);
  console.say("是否接受以上使用须知并安装？输入 y 接受，其他任何回答都会取消安装：");
  auto answer = console.answer();
  if (!answer) return false;
  auto text = trimmed(*answer);
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text == "y" || text == "yes";
}

std::expected<void, std::string> check_space(const Places& places, const Package& package) {
  // The nearest folder that exists holds the layout's file system.
  auto probe = places.root;
  std::error_code error;
  while (!probe.empty() && !fs::exists(probe, error)) probe = probe.parent_path();
  const auto space = fs::space(probe.empty() ? fs::path("/") : probe, error);
  if (error) return std::unexpected(fmt::format("无法查看 {} 的可用空间：{}", probe.string(), error.message()));
  const auto needed = package.bytes + space_margin;
  if (space.available < needed)
    return std::unexpected(fmt::format("磁盘空间不足：安装需要约 {} MiB，{} 所在的磁盘只剩 {} MiB，未作任何改动。",
                                       (needed + 1048575) / 1048576, probe.string(), space.available / 1048576));
  return {};
}

// The package's desktop entry, starting the program through `current`.
std::string installed_desktop_entry(const Places& places, const std::string& entry) {
  std::string out;
  std::size_t at = 0;
  while (at < entry.size()) {
    auto end = entry.find('\n', at);
    if (end == std::string::npos) end = entry.size();
    const auto line = entry.substr(at, end - at);
    if (line.starts_with("Exec="))
      out += "Exec=" + platform::autostart::quote_exec_argument(command_target(places).string());
    else if (line.starts_with("TryExec="))
      out += "TryExec=" + command_target(places).string();
    else
      out += line;
    out += '\n';
    at = end + 1;
  }
  return out;
}

}  // namespace

std::expected<void, std::string> install(const Places& places, const Options& options, const fs::path& own_folder,
                                         const Console& console) {
  auto package = options.package ? read_package_file(options) : read_package_folder(own_folder);
  if (!package) return std::unexpected(package.error());
  ZARN_TRY_VOID(check_contents(*package));
  auto existing = read_existing(places);
  if (!existing) return std::unexpected(existing.error());
  if (existing->version) {
    const auto order = rp::compare_versions(package->version, *existing->version);
    if (order && *order < 0)
      return std::unexpected(fmt::format("已安装较新的版本 {}，不会换成较旧的 {}；未作任何改动。", *existing->version,
                                         package->version));
  }
  if (!existing->ours) {
    if (options.yes && !options.accept_notice)
      return std::unexpected(std::string(
          "首次安装须先接受使用须知：请不带 --yes 运行安装程序阅读须知，或加上 --accept-notice；未作任何改动。"));
    if (!accepted_notice(*package, options, console))
      return std::unexpected(std::string("未接受使用须知，已取消安装，未作任何改动。"));
  }
  ZARN_TRY_VOID(check_space(places, *package));

  Changes changes(places);
  auto held = changes.take_layout(!existing->root_exists, existing->ours);
  if (!held) return changes.undo(held.error());
  auto folder = rp::new_private_folder(places.root, fmt::format("{}-{}", rp::version_folder_stem, package->version));
  if (!folder) return changes.undo(folder.error());
  changes.made_folder(*folder);
  if (auto unpacked = rp::unpack_entries(package->entries, *folder); !unpacked) return changes.undo(unpacked.error());

  std::vector<fs::path> placed;
  for (const int size : icon_sizes) {
    const auto icon = places.icon_theme / fmt::format("{}x{}", size, size) / "apps" / (std::string(icon_name) + ".png");
    if (auto copied = changes.place_file(icon, *rp::ustar_file(package->entries, icon_entry(size))); !copied)
      return changes.undo(copied.error());
    placed.push_back(icon);
  }
  const auto entry_path = places.applications / desktop_entry_file;
  const auto entry_text = installed_desktop_entry(places, package->desktop_entry);
  if (auto written = changes.place_file(entry_path, {reinterpret_cast<const std::uint8_t*>(entry_text.data()),
                                                     entry_text.size()});
      !written)
    return changes.undo(written.error());
  placed.push_back(entry_path);
  if (auto linked = changes.place_link(places.bin_link, command_target(places)); !linked)
    return changes.undo(linked.error());
  placed.push_back(places.bin_link);
  if (auto switched = rp::switch_current(places.root, *folder); !switched) return changes.undo(switched.error());
  // From here the new version is the one that starts.
  if (auto recorded = changes.record(placed); !recorded)
    console.warn(fmt::format("注意：未能记下所放置的文件（{}）；卸载仍会按默认位置清理。", recorded.error()));

  console.say(fmt::format("已安装 ShopDesk {}：", package->version));
  console.say(fmt::format("  程序：{}（经由 {} 启动）", folder->string(), (places.root / rp::current_link).string()));
  if (existing->current)
    console.say(fmt::format("  上一版本 {} 保留在 {}", existing->version.value_or("?"), existing->current->string()));
  console.say(fmt::format("  命令：{}", places.bin_link.string()));
  console.say(fmt::format("  菜单项：{}", entry_path.string()));
  console.say(fmt::format("  图标：{}/<N>x<N>/apps/{}.png（{} 种尺寸）", places.icon_theme.string(), icon_name,
                          icon_sizes.size()));
  console.say(fmt::format("  数据目录（安装不改动它）：{}", places.data_folder.string()));
  console.say(fmt::format("卸载：{} --uninstall", (places.root / rp::current_link / installer_file).string()));
  return {};
}

}  // namespace zarn::installer
