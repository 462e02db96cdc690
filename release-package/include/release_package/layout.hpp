// The switchable layout an installed program runs from, and the one switch
// that both the installer and the self-update rely on.
//
//   <root>/current  -> <folder>    the version that starts
//   <root>/previous -> <folder>    the version before it, kept for one switch
//   <root>/<folder>/zarn-shopdesk  one folder per installed version
//
// A switch fills a new private folder beside the others, points `previous`
// at the folder `current` named and then `current` at the new one, each in
// one rename, so a start always finds a whole version; the folder before
// the previous one is removed only after both links stand. Programs that
// outlive a switch (a browser's host, the autostart entry) are named
// through `current`, never through a version folder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::release_package {

inline constexpr std::string_view current_link = "current";
inline constexpr std::string_view previous_link = "previous";
// The name every version folder begins with: "<stem>-<version>-<suffix>".
inline constexpr std::string_view version_folder_stem = "shopdesk";

// Six random letters and digits.
std::string random_suffix();
// A new folder "<stem>-<suffix>" in `root`, private to the user.
std::expected<std::filesystem::path, std::string> new_private_folder(const std::filesystem::path& root,
                                                                     std::string_view stem);

// `link` names `target` afterwards; an old link of that name is replaced in
// one rename, so a reader finds the old target or the new one, never none.
std::expected<void, std::string> point_link(const std::filesystem::path& link, const std::filesystem::path& target);

struct SwitchableLayout {
  std::filesystem::path root;
  std::filesystem::path running;  // the version folder `current` names
};
// The layout, when `executable` runs from <root>/current (through the link
// or from the folder it names).
std::optional<SwitchableLayout> switchable_layout(const std::filesystem::path& executable);

// `executable` as a program that outlives a switch names it: through
// <root>/current when it runs from the layout, else unchanged.
std::filesystem::path stable_program_path(const std::filesystem::path& executable);

// The folder <root>/<link> names, when the link is one of ours: a link
// holding the plain name of a sibling folder.
std::optional<std::filesystem::path> linked_folder(const std::filesystem::path& root, std::string_view link);

// Makes `folder` (a sibling in `root`) the current version: `previous`
// names the folder `current` named before (none on a first switch), and
// every other version folder is removed. On failure nothing starts
// differently: `current` still names what it named.
std::expected<void, std::string> switch_current(const std::filesystem::path& root, const std::filesystem::path& folder);

}  // namespace zarn::release_package
