// What the install and the uninstall share: the layout's marker and lock,
// and the changes one install run makes, so that a failure before the
// switch takes back exactly those.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "installer/installer.hpp"
#include "platform/file.hpp"

namespace zarn::installer {

// The command link's target: the program through `current`.
std::filesystem::path command_target(const Places& places);

// Whether `path` lies inside `folder` (lexically, after normalising).
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// The files outside the layout that an install placed, as its marker lists them.
std::vector<std::filesystem::path> recorded_files(const Places& places);

// Holds the layout's lock (the marker, open) for the life of the run, so
// two installers never work on one layout at once.
std::expected<platform::File, std::string> lock_layout(const std::filesystem::path& marker, bool create);

class Changes {
 public:
  explicit Changes(const Places& places) : places_(places) {}

  // The root (made when missing) and the marker (made on a first install),
  // then the layout's lock.
  std::expected<void, std::string> take_layout(bool create_root, bool ours);
  void made_folder(std::filesystem::path folder) { folder_ = std::move(folder); }
  // Written under a temporary name and renamed into place; missing parent
  // folders are made (and taken back on undo).
  std::expected<void, std::string> place_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
  std::expected<void, std::string> place_link(const std::filesystem::path& link, const std::filesystem::path& target);
  // The marker's list of placed files, after the switch.
  std::expected<void, std::string> record(const std::vector<std::filesystem::path>& placed);
  // Removes what this run made and answers `why`.
  std::unexpected<std::string> undo(std::string why);

 private:
  std::expected<void, std::string> make_parents(const std::filesystem::path& path);

  const Places& places_;
  platform::File lock_;
  std::vector<std::filesystem::path> made_dirs_;   // in the order made
  std::vector<std::filesystem::path> made_files_;  // new names only
  std::optional<std::filesystem::path> folder_;
  bool made_marker_ = false;
};

}  // namespace zarn::installer
