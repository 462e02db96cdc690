// The program's Linux package: a ustar archive of its folder (regular files
// and folders only), unpacked into a folder of our own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace zarn::shell::self_update {

// Unpacks `archive` into `folder` (which exists and is empty). Names that
// are absolute, climb out with "..", or are of any other entry kind
// (links, devices, extended headers) fail the whole unpack; what was
// written so far stays for the caller to remove.
std::expected<void, std::string> unpack_tar(std::span<const std::uint8_t> archive, const std::filesystem::path& folder);

}  // namespace zarn::shell::self_update
