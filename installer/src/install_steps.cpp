/*
 * Carries out an install's changes on disk and notes what it creates, so that a failure part way
 * can be taken back. take_layout has to come first: it makes the root if needed and locks the
 * marker file, and that open file is kept for record to write through later. Placing files and
 * links adds to the lists of made files and folders, and undo works back through those lists.
 */
#include "install_steps.hpp"

#include <algorithm>
#include <ranges>

#include <fmt/format.h>

#include "release_package/layout.hpp"

namespace zarn::installer {

namespace {

namespace fs = std::filesystem;
namespace rp = release_package;

constexpr std::string_view marker_heading = "zarn-shopdesk install\n";
constexpr std::string_view placed_prefix = "placed ";

std::string failed(std::string_view what, const fs::path& path, std::string_view why) {
  return fmt::format("无法{} {}：{}", what, path.string(), why);
}

}  // namespace

// Goes through `current`, so the command keeps working when a new version is switched in.
// read_existing compares the command link with exactly this path to tell whether it is ours.
fs::path command_target(const Places& places) { return places.root / rp::current_link / program_file; }

// Compares whole path parts, without touching the disk: for folder /a/b, /a/b/c is inside, while
// /a/bc and /a/b itself are not.
bool inside(const fs::path& path, const fs::path& folder) {
  const auto p = path.lexically_normal();
  const auto f = folder.lexically_normal();
  auto [at_folder, at_path] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
  // A trailing separator of `folder` normalises to an empty last part.
  return (at_folder == f.end() || (std::next(at_folder) == f.end() && at_folder->empty())) && at_path != p.end();
}

// Reads back what record wrote. An unreadable marker gives an empty list, and rows without the
// prefix, such as the heading, are skipped.
std::vector<fs::path> recorded_files(const Places& places) {
  std::vector<fs::path> files;
  auto bytes = platform::read_file(places.root / marker_file);
  if (!bytes) return files;
  const std::string text(bytes->begin(), bytes->end());
  for (const auto line : std::views::split(text, '\n')) {
    const std::string_view row(line.begin(), line.end());
    if (row.starts_with(placed_prefix)) files.emplace_back(std::string(row.substr(placed_prefix.size())));
  }
  return files;
}

// With `create` the marker must not exist yet, so two first installs cannot both make it. The
// returned file carries the lock, so the caller has to keep it.
std::expected<platform::File, std::string> lock_layout(const fs::path& marker, bool create) {
  auto file = platform::File::open(marker, {.read = true,
                                            .write = true,
                                            .create_new = create,
                                            .no_follow = true,
                                            .regular_only = true});
  if (!file) return std::unexpected(failed("打开", marker, file.error().message));
  auto taken = file->try_lock();
  if (!taken) return std::unexpected(failed("锁定", marker, taken.error().message));
  // try_lock does not wait: false means another process holds the lock, which is told apart from a
  // failed call.
  if (!*taken) return std::unexpected(std::string("另一个 ShopDesk 安装程序正在处理这个安装目录，请等它结束后再试。"));
  if (create) {
    if (auto written = file->write_all(marker_heading); !written)
      return std::unexpected(failed("写入", marker, written.error().message));
  }
  return std::move(*file);
}

std::expected<void, std::string> Changes::make_parents(const fs::path& path) {
  std::vector<fs::path> missing;
  std::error_code error;
  // Collects missing folders from the deepest up, so they are created in reverse. If only /a
  // exists, /a/b/c/x gathers /a/b/c, then /a/b, and makes /a/b first.
  for (auto folder = path.parent_path(); !folder.empty() && !fs::exists(fs::symlink_status(folder, error));
       folder = folder.parent_path())
    missing.push_back(folder);
  for (const auto& folder : std::views::reverse(missing)) {
    if (!fs::create_directory(folder, error) && error) return std::unexpected(failed("创建目录", folder, error.message()));
    made_dirs_.push_back(folder);
  }
  return {};
}

std::expected<void, std::string> Changes::take_layout(bool create_root, bool ours) {
  if (create_root) {
    // Passing the marker's path makes the root itself one of the parents to create.
    if (auto made = make_parents(places_.root / marker_file); !made) return made;
  }
  auto lock = lock_layout(places_.root / marker_file, !ours);
  if (!lock) return std::unexpected(lock.error());
  // Set only once the lock is held, so undo never deletes a marker this run did not obtain.
  made_marker_ = !ours;
  lock_ = std::move(*lock);
  return {};
}

// Writes a temporary file in the target's own folder and renames it over the target, so a reader
// finds the old file or the complete new one, never a half-written one.
std::expected<void, std::string> Changes::place_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  if (auto made = make_parents(path); !made) return made;
  std::error_code error;
  // Has to be asked before the rename, after which the path exists either way.
  const bool existed = fs::exists(fs::symlink_status(path, error));
  const auto temporary = path.parent_path() / fmt::format(".{}-{}", path.filename().string(), rp::random_suffix());
  {
    auto file = platform::File::open(temporary, {.write = true, .create_new = true, .no_follow = true});
    if (!file) return std::unexpected(failed("写入", path, file.error().message));
    auto written = file->write_all(bytes);
    if (!written) {
      fs::remove(temporary, error);
      return std::unexpected(failed("写入", path, written.error().message));
    }
  }
  // Desktop entries and icons are read by the desktop, not only by us.
  fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read, fs::perm_options::replace, error);
  if (!error) fs::rename(temporary, path, error);
  if (error) {
    // A separate code keeps the first error for the message.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(failed("写入", path, error.message()));
  }
  // A file that was there before is not listed, so undo does not delete it.
  if (!existed) made_files_.push_back(path);
  return {};
}

std::expected<void, std::string> Changes::place_link(const fs::path& link, const fs::path& target) {
  if (auto made = make_parents(link); !made) return made;
  std::error_code error;
  const bool existed = fs::is_symlink(fs::symlink_status(link, error));
  if (auto pointed = rp::point_link(link, target); !pointed)
    return std::unexpected(failed("创建链接", link, pointed.error()));
  if (!existed) made_files_.push_back(link);
  return {};
}

std::expected<void, std::string> Changes::record(const std::vector<fs::path>& placed) {
  std::string text(marker_heading);
  for (const auto& path : placed) text += fmt::format("{}{}\n", placed_prefix, path.string());
  const auto marker = places_.root / marker_file;
  // Emptied first, so a shorter list leaves no rows of an older one behind.
  if (auto cut = lock_.truncate(0); !cut) return std::unexpected(failed("写入", marker, cut.error().message));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  if (auto written = lock_.write_at(0, {bytes, text.size()}); !written)
    return std::unexpected(failed("写入", marker, written.error().message));
  return {};
}

// Returns the reason as an error, so callers can return its result directly. Failed removals are
// ignored. Folders go last and deepest first, because remove only deletes empty ones.
std::unexpected<std::string> Changes::undo(std::string why) {
  std::error_code error;
  for (const auto& file : std::views::reverse(made_files_)) fs::remove(file, error);
  if (folder_) fs::remove_all(*folder_, error);
  if (made_marker_) {
    lock_.close();
    fs::remove(places_.root / marker_file, error);
  }
  // Only folders this run made, and only while they are empty again.
  for (const auto& folder : std::views::reverse(made_dirs_)) fs::remove(folder, error);
  return std::unexpected(std::move(why));
}

}  // namespace zarn::installer
