// The self-update facility: the feed check, the package download with its
// callbacks and size cap, the minisign check against the built-in key, and
// the install step. Everything is blocking; the program runs it on the
// blocking pool.
//
// Linux: the program runs from the switchable layout its installer made
// (release_package/layout.hpp); the install step hands the verified package
// to that installer, which switches <root>/current to the new version.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "release_package/minisign.hpp"

namespace zarn::shell::self_update {

inline constexpr std::chrono::seconds check_timeout{30};
inline constexpr std::chrono::seconds connect_timeout{3};
inline constexpr std::size_t feed_body_limit = 1'048'576;
// The feed's name of this build's package ("linux-x86_64", "windows-x86_64").
extern const std::string_view platform_key;
// Windows: the switch that starts the installer with its basic interface
// (progress only, no questions).
inline constexpr std::string_view installer_basic_ui_switch = "/passive";
// Linux: the installer beside the program, and the switches of its
// non-interactive install of a package file with its signature file.
inline constexpr std::string_view installer_file_name = "zarn-shopdesk-install";
inline constexpr std::string_view installer_yes_switch = "--yes";
inline constexpr std::string_view installer_signature_switch = "--signature";

struct UpdaterConfig {
  std::string endpoint;  // the feed address
  std::string pubkey;    // base64 of the minisign key file
  bool require_signed_version = true;
  std::string current_version;  // only a strictly newer version is offered
  std::uint64_t package_limit = 0;
  std::chrono::milliseconds check_timeout = self_update::check_timeout;
};

struct OfferedUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339 text as the feed gave it
  std::string url;
  std::string signature;  // base64 of the minisign signature file
  std::chrono::milliseconds download_timeout{0};  // 0: none of its own
};

// Where the running program lives and how the process ends after a switch.
struct InstallTarget {
  std::filesystem::path executable;
  std::function<void(int code)> exit;
};

// The feed body: the offered version and the package of this platform, or
// why the feed is refused. No version comparison.
std::expected<OfferedUpdate, std::string> read_feed(std::string_view body);

class Updater {
 public:
  // The chunk's length and the announced total (none without a usable
  // Content-Length).
  using ChunkFn = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

  static std::expected<Updater, std::string> build(UpdaterConfig config);

  // One GET of the feed: none for HTTP 204 or a version that is not newer.
  std::expected<std::optional<OfferedUpdate>, std::string> check() const;
  // The package bytes, only once their signature holds.
  std::expected<std::vector<std::uint8_t>, std::string> download(const OfferedUpdate& update, const ChunkFn& on_chunk,
                                                                 const std::function<void()>& on_finish) const;
  // Checks the bytes again and runs the installer; once it has done its
  // work, calls target.exit(0).
  std::expected<void, std::string> install(const OfferedUpdate& update, std::span<const std::uint8_t> package,
                                           const InstallTarget& target) const;

  // The signature over the bytes, and with require_signed_version the
  // version named in its trusted comment.
  std::expected<void, std::string> verify(const OfferedUpdate& update, std::span<const std::uint8_t> package) const;

 private:
  Updater(UpdaterConfig config, release_package::MinisignKey key) : config_(std::move(config)), key_(key) {}
  UpdaterConfig config_;
  release_package::MinisignKey key_;
};

}  // namespace zarn::shell::self_update
