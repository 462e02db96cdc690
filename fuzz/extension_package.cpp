// The extension package import's readers, chosen by the input's first byte:
//   'Z' the package ZIP, unpacked into the store's folder: a refused package
//       leaves the folder as empty as it was, an accepted one lies wholly in
//       its staging folder (no links, every real path inside it, a manifest
//       that checks) and is gone again when dropped; nothing is ever written
//       beside the store's folder;
//   'N' one entry name as the ZIP stores it: its components never climb out,
//       name a folder of their own or hold a separator;
//   'M' a manifest.json in an unpacked folder.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "package/extension_package.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace pkg = zarn::app;

bool empty_folder(const fs::path& folder) {
  std::error_code error;
  return !fs::exists(folder, error) || fs::is_empty(folder, error);
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void check_unpacked(const fs::path& staging, const fs::path& package_folder) {
  fuzz::require(staging.parent_path() == package_folder, "the staging folder is not in the store's folder");
  fuzz::require_confined(staging);
  std::error_code error;
  fuzz::require(fs::is_regular_file(staging / "manifest.json", error), "an accepted package has no manifest");
}

void check_zip(std::string_view bytes) {
  const fs::path sandbox = fuzz::private_folder() / "zip";
  const fs::path archive = sandbox / "package.zip";
  const fs::path package_folder = sandbox / "temu-extension-package";
  std::error_code error;
  fs::remove_all(sandbox, error);
  fs::create_directories(sandbox);
  write_file(archive, bytes);
  {
    auto unpacked = pkg::unpack_extension_zip(package_folder, archive);
    if (unpacked) {
      check_unpacked(unpacked->staging(), package_folder);
      std::size_t count = 0;
      for ([[maybe_unused]] const auto& entry : fs::directory_iterator(package_folder)) ++count;
      fuzz::require(count == 1, "an accepted package left more than its staging folder");
    } else {
      fuzz::require(empty_folder(package_folder), "a refused package left files in the store's folder");
    }
  }
  fuzz::require(empty_folder(package_folder), "a dropped package left files in the store's folder");
  for (const auto& entry : fs::directory_iterator(sandbox))
    fuzz::require(entry.path() == archive || entry.path() == package_folder, "the package wrote beside the store");
  fs::remove_all(sandbox, error);
}

void check_name(std::string_view raw) {
  const auto components = pkg::safe_entry_components(raw);
  if (!components) return;
  fuzz::require(!components->empty(), "a name without components is accepted");
  for (const auto& part : *components) {
    fuzz::require(!part.empty() && part != "." && part != "..", "a component names no file of its own");
    fuzz::require(part.find_first_of("/\\") == std::string::npos, "a component holds a separator");
    fuzz::require(part.find('\0') == std::string::npos, "a component holds a NUL");
  }
  const fs::path joined = [&] {
    fs::path out = "staging";
    for (const auto& part : *components) out /= part;
    return out.lexically_normal();
  }();
  fuzz::require(fuzz::inside(joined, fs::path("staging")) && joined != fs::path("staging"),
                "an accepted name leaves its folder");
}

void check_manifest(std::string_view text) {
  const fs::path folder = fuzz::private_folder() / "manifest";
  std::error_code error;
  fs::create_directories(folder, error);
  write_file(folder / "manifest.json", text);
  const auto manifest = pkg::check_extension_manifest(folder);
  if (manifest) fuzz::require(pkg::valid_extension_version(manifest->version).has_value(), "a bad version is accepted");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::text_of(data + 1, size - 1);
  switch (data[0]) {
    case 'Z':
      check_zip(rest);
      break;
    case 'N':
      check_name(rest);
      break;
    case 'M':
      check_manifest(rest);
      break;
    default:
      break;
  }
  return 0;
}
