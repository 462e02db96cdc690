// The program's Linux package: a ustar archive of its folder (regular files
// and folders only), read in memory and unpacked into a folder of our own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::release_package {

struct UstarEntry {
  std::filesystem::path name;  // below the folder, "." parts dropped
  bool folder = false;
  bool executable = false;     // any execute bit in the archive's mode
  std::span<const std::uint8_t> content;
};

// Every entry of `archive`, each header and name checked: names that are
// absolute, climb out with "..", or entries of any other kind (links,
// devices, extended headers) refuse the whole archive. Nothing is written.
std::expected<std::vector<UstarEntry>, std::string> read_ustar(std::span<const std::uint8_t> archive);

// The content of the file entry `name` at the archive's top, if there is one.
std::optional<std::span<const std::uint8_t>> ustar_file(const std::vector<UstarEntry>& entries, std::string_view name);

// Writes the entries into `folder` (which exists and is empty), only the
// owner's permission bits kept; a name met twice fails, never overwrites.
// A failure leaves what was written so far for the caller to remove.
std::expected<void, std::string> unpack_entries(const std::vector<UstarEntry>& entries,
                                                const std::filesystem::path& folder);

// Unpacks `archive` into `folder` (which exists and is empty), only the
// owner's permission bits kept. An archive `read_ustar` refuses writes
// nothing; a failure while writing leaves what was written so far for the
// caller to remove.
std::expected<void, std::string> unpack_tar(std::span<const std::uint8_t> archive, const std::filesystem::path& folder);

}  // namespace zarn::release_package
