// A local update server for the update tests: the feed and one package on
// 127.0.0.1, signatures made with the test key by the minisign tool, and
// small ustar archives built in memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace update_server {

inline constexpr std::string_view feed_path = "/desktop-updates/latest.json";
inline constexpr std::string_view package_path = "/desktop-updates/zarn-shopdesk-linux-x86_64.tar";

class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::string origin() const;  // http://127.0.0.1:PORT
  std::string feed_url() const { return origin() + std::string(feed_path); }
  std::string package_url() const { return origin() + std::string(package_path); }

  void set_feed(int status, std::string body);
  // The feed answers only after `delay`.
  void set_feed_delay(std::chrono::milliseconds delay);
  // Sent in pieces of `piece` bytes; without a length it goes out chunked.
  void set_package(std::string bytes, bool with_length = true, int status = 200, std::size_t piece = 64 * 1024);

  int feed_requests() const;
  int package_requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string base64(std::string_view bytes);
// base64 of the minisign signature file for `bytes` under the test key.
// `legacy` signs the bytes themselves instead of their BLAKE2b digest.
std::string sign(std::string_view bytes, std::string_view trusted_comment, bool legacy = false);
// base64 of the test key's public key file (the build's key in test builds).
std::string public_key();

// The feed for one Linux package.
std::string feed(std::string_view version, std::optional<std::string> notes, std::optional<std::string> pub_date,
                 std::string_view url, std::string_view signature);

// Text as the byte span the program's readers take.
inline std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
// The whole file, "" when it cannot be read.
std::string read(const std::filesystem::path& path);

struct TarEntry {
  std::string name;
  std::string content;
  unsigned mode = 0644;
  char kind = '0';  // '0' file, '5' folder, '2' link ...
};
// A ustar archive of the entries, with its end marker.
std::string tar(const std::vector<TarEntry>& entries);

}  // namespace update_server
