// A ustar reader for the one archive the programs trust: their own package,
// verified against the built-in key where a signature comes with it. Only
// the ustar fields are read (name, prefix, mode, size, kind); GNU and pax
// extensions are refused rather than half understood, and the whole archive
// is read and every name checked before anything is written, so a package
// can never write outside its folder.
#include "release_package/ustar.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/file.hpp"

namespace zarn::release_package {

namespace {

// Headers take one block, and contents are padded up to the next multiple of it.
constexpr std::size_t block = 512;

// The field ends at its first NUL, or at its full length when it has none, as with a name that
// fills all 100 bytes. The result points into the header, and offset + length must lie within it.
std::string_view field(std::span<const std::uint8_t> header, std::size_t offset, std::size_t length) {
  const auto* start = reinterpret_cast<const char*>(header.data() + offset);
  const auto* end = std::find(start, start + length, '\0');
  return {start, static_cast<std::size_t>(end - start)};
}

// Reads digits with spaces around them, for example "0000644" as 420. A blank field is an error,
// not zero. The longest field passed in has 12 digits, or 36 bits, so the value cannot overflow.
std::expected<std::uint64_t, std::string> octal(std::string_view text) {
  while (!text.empty() && (text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string("empty number field"));
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '7') return std::unexpected(std::string("bad number field"));
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

bool checksum_holds(std::span<const std::uint8_t> header) {
  auto stored = octal(field(header, 148, 8));
  if (!stored) return false;
  std::uint64_t sum = 0;
  // The eight checksum bytes count as spaces, because the stored sum cannot include itself; the
  // other bytes are added as they are.
  for (std::size_t i = 0; i < block; ++i) sum += (i >= 148 && i < 156) ? std::uint64_t{' '} : header[i];
  return sum == *stored;
}

// The entry's path below the folder, "." parts dropped; none for a name
// that is absolute, empty or climbs out.
std::expected<std::filesystem::path, std::string> safe_name(std::string_view name) {
  // An absolute name is refused outright instead of having its slash stripped.
  if (name.empty() || name.front() == '/') return std::unexpected(fmt::format("unsafe entry name {}", name));
  std::filesystem::path out;
  while (!name.empty()) {
    const auto end = name.find('/');
    const auto part = name.substr(0, end);
    // Any ".." part is refused, even in "a/../b", which would stay inside the folder.
    if (part == "..") return std::unexpected(fmt::format("unsafe entry name {}", name));
    // Empty parts vanish together with ".", so "./bin//app" becomes "bin/app".
    if (!part.empty() && part != ".") out /= std::string(part);
    if (end == std::string_view::npos) break;
    name.remove_prefix(end + 1);
  }
  return out;  // empty: the folder itself ("./")
}

bool all_zero(std::span<const std::uint8_t> header) {
  return std::all_of(header.begin(), header.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

// Walks the archive block by block and returns entries whose content points into it, so the
// archive must outlive them. One bad header fails the whole read and no partial list comes back.
std::expected<std::vector<UstarEntry>, std::string> read_ustar(std::span<const std::uint8_t> archive) {
  std::vector<UstarEntry> entries;
  std::size_t at = 0;
  while (at + block <= archive.size()) {
    const auto header = archive.subspan(at, block);
    at += block;
    // Tested before the magic, since a zero block carries no "ustar" and would otherwise be an
    // error. The first such block ends the read, and what follows it is not looked at.
    if (all_zero(header)) return entries;
    if (field(header, 257, 5) != "ustar") return std::unexpected(std::string("not a ustar archive"));
    if (!checksum_holds(header)) return std::unexpected(std::string("header checksum mismatch"));
    const std::string prefix(field(header, 345, 155));
    // Long names are split over two fields: prefix "a/b" and name "c" give "a/b/c". Joining them
    // before safe_name means that a ".." in either field is caught.
    const std::string name = prefix.empty() ? std::string(field(header, 0, 100))
                                            : prefix + "/" + std::string(field(header, 0, 100));
    auto relative = safe_name(name);
    if (!relative) return std::unexpected(relative.error());
    auto mode = octal(field(header, 100, 8));
    auto size = octal(field(header, 124, 12));
    if (!mode || !size) return std::unexpected(fmt::format("bad header of {}", name));
    const char kind = static_cast<char>(header[156]);
    if (kind == '5') {
      if (*size != 0) return std::unexpected(fmt::format("folder {} with contents", name));
      // The "./" entry stands for the target folder itself and is passed over.
      if (!relative->empty()) entries.push_back({.name = *relative, .folder = true, .executable = false, .content = {}});
      continue;
    }
    // A NUL kind also marks a regular file. Links, devices and extension headers end here.
    if (kind != '0' && kind != '\0') return std::unexpected(fmt::format("entry {} is not a file or folder", name));
    if (relative->empty()) return std::unexpected(fmt::format("file entry {} without a name", name));
    // at is never past the end here, so the subtraction cannot wrap, while adding a huge size to
    // at could.
    if (*size > archive.size() - at) return std::unexpected(fmt::format("entry {} is cut short", name));
    entries.push_back({.name = *relative,
                       .folder = false,
                       .executable = (*mode & 0111) != 0,
                       .content = archive.subspan(at, static_cast<std::size_t>(*size))});
    // Rounds the size up to whole blocks: 0 stays 0, 1 and 512 give 512, 513 gives 1024. If the
    // padding is missing, at passes the end and the loop stops without an end marker.
    at += static_cast<std::size_t>((*size + block - 1) / block * block);
  }
  // Also reached when each entry was whole, so an archive cut exactly between two entries is
  // refused as well.
  return std::unexpected(std::string("archive has no end marker"));
}

// Expects the name as safe_name leaves it, so "./app" does not find "app". With duplicate names
// the first file wins, and folders are skipped.
std::optional<std::span<const std::uint8_t>> ustar_file(const std::vector<UstarEntry>& entries, std::string_view name) {
  for (const auto& entry : entries)
    if (!entry.folder && entry.name == std::filesystem::path(name)) return entry.content;
  return std::nullopt;
}

// Reading finishes before the first write, so a bad last entry leaves the folder untouched.
std::expected<void, std::string> unpack_tar(std::span<const std::uint8_t> archive,
                                            const std::filesystem::path& folder) {
  auto entries = read_ustar(archive);
  if (!entries) return std::unexpected(entries.error());
  return unpack_entries(*entries, folder);
}

// Works in archive order and stops at the first failure; entries already written stay in place, so
// cleaning up is left to the caller. Names are joined to the folder unchecked, which relies on
// entries that came through read_ustar.
std::expected<void, std::string> unpack_entries(const std::vector<UstarEntry>& entries,
                                                const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  for (const auto& entry : entries) {
    const auto target = folder / entry.name;
    if (entry.folder) {
      if (auto made = platform::create_private_dirs(target); !made) return std::unexpected(made.error().message);
      continue;
    }
    // An archive need not list a folder ahead of its files, so the parent is made here too.
    if (auto made = platform::create_private_dirs(target.parent_path()); !made)
      return std::unexpected(made.error().message);
    // Asks for a new file and for links not to be followed, so that an entry is not meant to land
    // in something that already stands at its path.
    auto file = platform::File::open(target, {.write = true, .create_new = true, .no_follow = true});
    if (!file) return std::unexpected(file.error().message);
    if (auto written = file->write_all(entry.content); !written) return std::unexpected(written.error().message);
    file->close();
    // Only the owner's bits: executable entries stay executable.
    auto permissions = fs::perms::owner_read | fs::perms::owner_write;
    if (entry.executable) permissions |= fs::perms::owner_exec;
    std::error_code error;
    // Replaces the mode instead of adding to it, which drops any group or other bits the file was
    // created with.
    fs::permissions(target, permissions, fs::perm_options::replace, error);
    if (error) return std::unexpected(error.message());
  }
  return {};
}

}  // namespace zarn::release_package
