// Shared by the fuzz targets: invariant checks that stop the run with a
// finding, and a private folder for targets that need files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace fuzz {

// A broken invariant is a finding like a crash: libFuzzer keeps the input.
inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A folder of this process only (parallel jobs each get their own), removed
// when the process ends normally. It lies in memory where the system has a
// file system there: the databases' syncs to a disk would cost a good part
// of each input's time.
class PrivateFolder {
 public:
  PrivateFolder() {
    std::random_device seed;
    std::error_code error;
    const std::filesystem::path memory = "/dev/shm";
    const auto base = std::filesystem::is_directory(memory, error) ? memory : std::filesystem::temp_directory_path();
    path_ = base / ("shopdesk-fuzz-" + std::to_string(seed()) + "-" + std::to_string(seed()));
    std::filesystem::create_directories(path_);
  }
  ~PrivateFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whether `path` is `folder` or lies below it, component by component.
inline bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto f = folder.begin();
  for (auto p = path.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return true;
}

// What an unpack left in `folder`: regular files and folders only, none a
// link, each really inside it.
inline void require_confined(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  const fs::path real = fs::canonical(folder);
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const auto status = it->symlink_status();
    require(!fs::is_symlink(status), "the package made a link");
    require(fs::is_regular_file(status) || fs::is_directory(status), "the package made something else");
    require(inside(fs::canonical(it->path()), real), "an entry lies outside its folder");
  }
}

inline const std::filesystem::path& private_folder() {
  static const PrivateFolder folder;
  return folder.path();
}

}  // namespace fuzz
