// The Linux install: the package (a tar of the program's folder) unpacked
// into a new private folder beside the running one, then the `current` link
// switched in one rename; the running folder is never touched.
#include <fmt/format.h>

#include "shell/self_update/install_support.hpp"
#include "shell/self_update/self_update.hpp"
#include "shell/self_update/tar_package.hpp"

namespace zarn::shell::self_update {

const std::string_view platform_key = "linux-x86_64";

namespace {

namespace fs = std::filesystem;

// `link` names `target` (a sibling name) afterwards; an old link of that
// name is replaced in one rename.
std::expected<void, std::string> point_link(const fs::path& link, const fs::path& target) {
  const auto temporary = link.parent_path() / fmt::format(".{}-{}", link.filename().string(), random_suffix());
  std::error_code error;
  fs::create_symlink(target, temporary, error);
  if (!error) fs::rename(temporary, link, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(error.message());
  }
  return {};
}

// The root and the folder the program runs from, when it runs from
// <root>/current.
std::optional<std::pair<fs::path, fs::path>> switchable_layout(const fs::path& executable) {
  std::error_code error;
  const auto running = fs::weakly_canonical(executable, error).parent_path();
  if (error || running.empty()) return std::nullopt;
  const auto root = running.parent_path();
  const auto link = root / current_link;
  if (!fs::is_symlink(fs::symlink_status(link, error))) return std::nullopt;
  const auto linked = fs::canonical(link, error);
  if (error || linked != running) return std::nullopt;
  return std::pair{root, running};
}

}  // namespace

std::expected<void, std::string> Updater::install(const OfferedUpdate& update, std::span<const std::uint8_t> package,
                                                  const InstallTarget& target) const {
  if (auto verified = verify(update, package); !verified) return std::unexpected(verified.error());
  const auto layout = switchable_layout(target.executable);
  if (!layout) return std::unexpected(std::string("the program does not run from a switchable folder"));
  const auto& [root, running] = *layout;

  auto folder = new_private_folder(root, fmt::format("shopdesk-{}", update.version));
  if (!folder) return std::unexpected(folder.error());
  const auto discard = [&folder] {
    std::error_code ignored;
    fs::remove_all(*folder, ignored);
  };
  if (auto unpacked = unpack_tar(package, *folder); !unpacked) {
    discard();
    return std::unexpected(unpacked.error());
  }
  std::error_code error;
  const auto program = *folder / target.executable.filename();
  if (!fs::is_regular_file(fs::symlink_status(program, error)) ||
      (fs::status(program, error).permissions() & fs::perms::owner_exec) == fs::perms::none) {
    discard();
    return std::unexpected(std::string("the package holds no program"));
  }
  if (auto kept = point_link(root / previous_link, running.filename()); !kept) {
    discard();
    return std::unexpected(kept.error());
  }
  if (auto switched = point_link(root / current_link, folder->filename()); !switched) {
    discard();
    return std::unexpected(switched.error());
  }
  if (target.exit) target.exit(0);
  return {};
}

void remove_previous_install(const fs::path& executable) {
  const auto layout = switchable_layout(executable);
  if (!layout) return;
  const auto& [root, running] = *layout;
  const auto link = root / previous_link;
  std::error_code error;
  if (!fs::is_symlink(fs::symlink_status(link, error))) return;
  const auto named = fs::read_symlink(link, error);
  // Only a sibling folder by plain name, never the running one.
  if (!error && named.has_filename() && named == named.filename() && named != running.filename() &&
      named.filename() != current_link) {
    const auto old = root / named;
    if (fs::is_directory(fs::symlink_status(old, error))) fs::remove_all(old, error);
  }
  fs::remove(link, error);
}

}  // namespace zarn::shell::self_update
