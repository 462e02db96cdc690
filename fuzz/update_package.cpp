// The self-update's three readers of what the update server sends, chosen
// by the input's first byte:
//   'F' the feed body: what it offers is a version that orders against
//       itself and the running one both ways round;
//   'S' the minisign signature file (the feed carries it in base64) over a
//       fixed package under the test key: the only trusted comments that can
//       ever check are the ones the key's owner signed;
//   'T' the tar package, unpacked into a folder of its own: nothing appears
//       beside that folder, nothing inside it is a link, and each entry's
//       real path stays inside it, whether the unpack succeeds or not;
//   'I' the installer's install of the rest as a package file, over a
//       layout it made for 0.1.1: a refused install leaves every folder of
//       the user as it was; an accepted one adds one sibling folder holding
//       the program and points `previous` at the old folder and `current`
//       at the new one.
#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/base64.hpp"
#include "release_package/minisign.hpp"
#include "release_package/ustar.hpp"
#include "installer/installer.hpp"
#include "release_package/layout.hpp"
#include "release_package/version.hpp"
#include "shell/self_update/self_update.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace up = zarn::shell::self_update;
namespace rp = zarn::release_package;

// tests/peers/update-server/keys/test-update.pub
constexpr std::string_view test_public_key =
    "untrusted comment: minisign public key 58459D74EDED64A\n"
    "RWRK1t5O11mEBdC/ImEigyzc+fplKGZpPGHrYZyAiiKj4kH3V3vLm664\n";
// The package the seeds' signatures were made over with the test key.
constexpr std::string_view signed_package = "shopdesk package 0.2.0\n";
// The trusted comments of those signatures (prehashed and legacy form).
constexpr std::array<std::string_view, 2> signed_comments{
    "timestamp:1800000000\tfile:shopdesk-0.2.0.tar\tversion:0.2.0", "version:0.2.0"};

constexpr std::string_view running_version = "0.1.1";

void check_feed(std::string_view body) {
  const auto update = up::read_feed(body);
  if (!update) return;
  fuzz::require(rp::compare_versions(update->version, update->version) == 0, "an offered version is not itself");
  const auto newer = rp::compare_versions(update->version, running_version);
  const auto older = rp::compare_versions(running_version, update->version);
  fuzz::require(newer.has_value() && older.has_value(), "an offered version does not order");
  fuzz::require(*newer == -*older, "version order is not symmetric");
}

void check_signature(std::string_view signature_file) {
  static const auto key = rp::parse_minisign_key(platform::base64_encode(fuzz::bytes_of(test_public_key)));
  fuzz::require(key.has_value(), "the test key does not read");
  const std::string encoded = platform::base64_encode(fuzz::bytes_of(signature_file));
  const auto package = fuzz::bytes_of(signed_package);
  const auto comment = rp::verify_minisign(*key, package, encoded);
  if (comment)
    fuzz::require(std::ranges::find(signed_comments, *comment) != signed_comments.end(),
                  "a trusted comment the key never signed checks");
  // The signature as text of its own: the reader refuses it or checks it the same.
  const auto direct = rp::verify_minisign(*key, package, signature_file);
  if (direct)
    fuzz::require(std::ranges::find(signed_comments, *direct) != signed_comments.end(),
                  "a trusted comment the key never signed checks");
  if (const auto decoded = rp::decode_base64(encoded))
    fuzz::require(*decoded == signature_file, "base64 does not read back");
  else
    fuzz::require(false, "standard base64 is refused");
  (void)rp::parse_minisign_key(signature_file);
}

void check_tar(std::span<const std::uint8_t> archive) {
  const fs::path sandbox = fuzz::private_folder() / "tar";
  const fs::path folder = sandbox / "package";
  std::error_code error;
  fs::remove_all(sandbox, error);
  fs::create_directories(folder);
  (void)rp::unpack_tar(archive, folder);

  for (const auto& entry : fs::directory_iterator(sandbox))
    fuzz::require(entry.path() == folder, "the package wrote beside its folder");
  fuzz::require_confined(folder);
  fs::remove_all(sandbox, error);
}

// The install: the installer's own work, in process, over a layout it made
// for 0.1.1 in a private HOME. The package file comes without a signature
// (the signature reader is the 'S' case's), so every archive reaches the
// reading of its entries, the checks of what it holds and the switch.
namespace inst = zarn::installer;

const inst::Places& places() {
  static const inst::Places made = [] {
    const fs::path home = fuzz::private_folder() / "home";
    return inst::Places{.root = home / "lib" / "zarn-shopdesk",
                        .bin_link = home / "bin" / "zarn-shopdesk",
                        .applications = home / "share" / "applications",
                        .icon_theme = home / "share" / "icons" / "hicolor",
                        .data_folder = home / "share" / "com.zarn.shopdesk",
                        .secret_folder = home / "config" / "com.zarn.shopdesk-secret",
                        .instance_folder = home / "share" / "com.zarn.shopdesk.instance",
                        .autostart_entry = home / "config" / "autostart" / "com.zarn.shopdesk.desktop"};
  }();
  return made;
}

const inst::Console quiet{.say = [](std::string_view) {}, .warn = [](std::string_view) {},
                          .answer = []() -> std::optional<std::string> { return std::nullopt; }};

// Every entry below the private HOME, links not followed: its kind,
// permissions and link target or content.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const auto status = it->symlink_status();
    std::string what = std::to_string(static_cast<int>(status.type())) + ":" +
                       std::to_string(static_cast<unsigned>(status.permissions())) + ":";
    if (fs::is_symlink(status)) {
      what += fs::read_symlink(it->path()).string();
    } else if (fs::is_regular_file(status)) {
      std::ifstream in(it->path(), std::ios::binary);
      what.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    entries[it->path().lexically_relative(folder).string()] = std::move(what);
  }
  return entries;
}

// A whole package of `version`, as the seeds hold one.
std::string seed_package(std::string_view version) {
  std::string out;
  const auto add = [&](std::string name, std::string content, unsigned mode) {
    std::string header(512, '\0');
    name.copy(header.data(), std::min<std::size_t>(name.size(), 100));
    const auto octal = [&](std::size_t at, std::size_t width, unsigned long long value) {
      auto text = fmt::format("{:0{}o}", value, width - 1);
      text.copy(header.data() + at, text.size());
    };
    octal(100, 8, mode);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, content.size());
    octal(136, 12, 0);
    header[156] = '0';
    std::string("ustar").copy(header.data() + 257, 5);
    header[263] = '0';
    header[264] = '0';
    std::fill_n(header.data() + 148, 8, ' ');
    unsigned sum = 0;
    for (const char c : header) sum += static_cast<unsigned char>(c);
    octal(148, 7, sum);
    out += header + content + std::string((512 - content.size() % 512) % 512, '\0');
  };
  for (const char* program : {"zarn-shopdesk", "zarn-temu-native-host", "zarn-shopdesk-install"})
    add(program, "#!/bin/sh\n", 0755);
  add("official-native-host.json", "{}", 0644);
  add("VERSION", std::string(version) + "\n", 0644);
  add("use-notice.txt", "notice", 0644);
  add("com.zarn.shopdesk.desktop", "[Desktop Entry]\nExec=zarn-shopdesk\n", 0644);
  for (const int size : inst::icon_sizes) add(fmt::format("icons/{}x{}.png", size, size), "png", 0644);
  return out + std::string(1024, '\0');
}

fs::path write_package(std::span<const std::uint8_t> bytes) {
  const auto path = fuzz::private_folder() / "package.tar";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                static_cast<std::streamsize>(bytes.size()));
  return path;
}

void install_first_version() {
  const auto package = seed_package("0.1.1");
  inst::Options options;
  options.yes = options.accept_notice = true;
  options.package = write_package(fuzz::bytes_of(package));
  fuzz::require(inst::install(places(), options, {}, quiet).has_value(), "the seed package does not install");
}

void check_install(std::span<const std::uint8_t> package) {
  const auto& where = places();
  const fs::path home = where.root.parent_path().parent_path();
  inst::Options options;
  options.yes = true;
  options.package = write_package(package);
  const auto before = snapshot(home);
  const auto old = fs::read_symlink(where.root / rp::current_link);
  const auto installed = inst::install(where, options, {}, quiet);
  if (!installed) {
    fuzz::require(snapshot(home) == before, "a refused install changed the user's folders");
    return;
  }
  const auto current = fs::read_symlink(where.root / rp::current_link);
  fuzz::require(current == current.filename() && current != old && current.string().starts_with("shopdesk-"),
                "current does not name a new sibling folder");
  fuzz::require(fs::read_symlink(where.root / rp::previous_link) == old, "previous does not name the old folder");
  fuzz::require_confined(where.root / current);
  const auto program = fs::symlink_status(where.root / current / "zarn-shopdesk");
  fuzz::require(fs::is_regular_file(program) && (program.permissions() & fs::perms::owner_exec) != fs::perms::none,
                "the new folder holds no program");
  // Back to the one version, for the next input.
  std::error_code error;
  fs::remove_all(home, error);
  install_first_version();
}

}  // namespace

// The key and the install folder are made before the first input, outside
// libFuzzer's time limit per input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  install_first_version();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto rest = std::span(data + 1, size - 1);
  const std::string_view text = fuzz::text_of(rest.data(), rest.size());
  switch (data[0]) {
    case 'F':
      check_feed(text);
      break;
    case 'S':
      check_signature(text);
      break;
    case 'T':
      check_tar(rest);
      break;
    case 'I':
      check_install(rest);
      break;
    default:
      break;
  }
  return 0;
}
