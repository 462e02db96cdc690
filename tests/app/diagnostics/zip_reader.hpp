// Reading the archives back with libzip, as any WinZip-AES-capable reader
// would, plus a look at the raw bytes for what libzip hides (the AES extra
// field of each header).
#pragma once

#include <zip.h>

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zarn::testing {

class ZipArchive {
 public:
  explicit ZipArchive(const std::filesystem::path& path) {
    int error = 0;
    archive_ = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  }
  ~ZipArchive() {
    if (archive_ != nullptr) zip_discard(archive_);
  }
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  bool is_open() const { return archive_ != nullptr; }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    for (zip_int64_t i = 0; i < count; ++i) out.emplace_back(zip_get_name(archive_, static_cast<zip_uint64_t>(i), 0));
    return out;
  }

  zip_stat_t stat(const std::string& name) const {
    zip_stat_t st;
    zip_stat_init(&st);
    zip_stat(archive_, name.c_str(), 0, &st);
    return st;
  }

  // The entry's bytes, or libzip's error code (no password, wrong password,
  // failed authentication, ...).
  std::expected<std::string, int> read(const std::string& name, const char* password) const {
    zip_file_t* file = zip_fopen_encrypted(archive_, name.c_str(), 0, password);
    if (file == nullptr) return std::unexpected(zip_error_code_zip(zip_get_error(archive_)));
    std::string out;
    char buffer[65536];
    for (;;) {
      const zip_int64_t got = zip_fread(file, buffer, sizeof buffer);
      if (got < 0) {
        const int code = zip_error_code_zip(zip_file_get_error(file));
        zip_fclose(file);
        return std::unexpected(code);
      }
      if (got == 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    if (const int closed = zip_fclose(file); closed != 0) return std::unexpected(closed);
    return out;
  }

 private:
  zip_t* archive_ = nullptr;
};

// How many headers (local and central) carry the WinZip AES extra field in
// the form AE-2, 256-bit key, Deflate underneath.
inline std::size_t aes256_deflate_headers(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string field("\x01\x99\x07\x00\x02\x00" "AE\x03\x08\x00", 11);
  std::size_t count = 0;
  for (auto at = bytes.find(field); at != std::string::npos; at = bytes.find(field, at + 1)) ++count;
  return count;
}

// 1980-01-01 00:00:00 as libzip reports a DOS time (local time).
inline std::time_t dos_epoch() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace zarn::testing
