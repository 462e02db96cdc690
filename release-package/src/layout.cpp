/*
 * Manages the installed version folders and the two links that choose between them; the folders
 * and links on disk are the only state. new_private_folder makes a folder, and once it is filled
 * switch_current moves the links and clears out version folders neither one names. Links are read
 * through linked_folder, which accepts only a real folder directly in the root.
 */
#include "release_package/layout.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "platform/random.hpp"

namespace zarn::release_package {

namespace {

namespace fs = std::filesystem;

bool is_version_folder_name(const std::string& name) {
  return name.starts_with(std::string(version_folder_stem) + "-");
}

}  // namespace

std::expected<void, std::string> point_link(const fs::path& link, const fs::path& target) {
  const auto temporary = link.parent_path() / fmt::format(".{}-{}", link.filename().string(), random_suffix());
  std::error_code error;
  fs::create_symlink(target, temporary, error);
  // The temporary link sits beside the final one because a rename can replace it in one step only
  // within one file system.
  if (!error) fs::rename(temporary, link, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(error.message());
  }
  return {};
}

std::string random_suffix() {
  constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::array<std::uint8_t, 6> bytes{};
  platform::random_bytes(bytes);
  std::string out;
  for (const auto b : bytes) out.push_back(alphabet[b % alphabet.size()]);
  return out;
}

std::expected<fs::path, std::string> new_private_folder(const fs::path& root, std::string_view stem) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto folder = root / fmt::format("{}-{}", stem, random_suffix());
    std::error_code error;
    // False without an error means a folder of that name already exists, so another suffix is
    // tried.
    if (fs::create_directory(folder, error)) {
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
      if (error) return std::unexpected(error.message());
      return folder;
    }
    if (error) return std::unexpected(error.message());
  }
  return std::unexpected(std::string("no free folder name"));
}

std::optional<fs::path> linked_folder(const fs::path& root, std::string_view link) {
  std::error_code error;
  const auto path = root / link;
  if (!fs::is_symlink(fs::symlink_status(path, error))) return std::nullopt;
  const auto named = fs::read_symlink(path, error);
  // Only a sibling by plain name, never a link to a link.
  if (error || !named.has_filename() || named != named.filename() || named == current_link || named == previous_link)
    return std::nullopt;
  const auto folder = root / named;
  if (!fs::is_directory(fs::symlink_status(folder, error))) return std::nullopt;
  return folder;
}

std::optional<SwitchableLayout> switchable_layout(const fs::path& executable) {
  std::error_code error;
  const auto running = fs::weakly_canonical(executable, error).parent_path();
  if (error || running.empty()) return std::nullopt;
  const auto root = running.parent_path();
  const auto linked = linked_folder(root, current_link);
  // Both sides are canonical, so a start through the link compares equal. An executable in an
  // older version folder stops here, since `current` names another one.
  if (!linked || fs::canonical(*linked, error) != running || error) return std::nullopt;
  return SwitchableLayout{root, running};
}

fs::path stable_program_path(const fs::path& executable) {
  const auto layout = switchable_layout(executable);
  if (!layout) return executable;
  return layout->root / current_link / executable.filename();
}

std::expected<void, std::string> switch_current(const fs::path& root, const fs::path& folder) {
  const auto old = linked_folder(root, current_link);
  // Switching to the version already current leaves `previous` alone; otherwise it would name the
  // current folder too, and the real previous one would be removed below.
  if (old && old->filename() != folder.filename()) {
    if (auto kept = point_link(root / previous_link, old->filename()); !kept) return kept;
  }
  if (auto switched = point_link(root / current_link, folder.filename()); !switched) return switched;
  // Both links stand: what neither names is no longer a version anyone starts.
  const auto keep_previous = linked_folder(root, previous_link);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(root, error)) {
    const auto name = entry.path().filename();
    // With A current and Z previous, a switch to B leaves `previous` on A and `current` on B, so Z
    // is removed. The name check keeps other things in the root out of the removal.
    if (!is_version_folder_name(name.string()) || name == folder.filename()) continue;
    if (keep_previous && name == keep_previous->filename()) continue;
    if (!fs::is_directory(entry.symlink_status(error))) continue;
    std::error_code ignored;
    // The switch already stands, so a failed removal does not undo it; the next switch tries such
    // a folder again.
    fs::remove_all(entry.path(), ignored);
  }
  return {};
}

}  // namespace zarn::release_package
