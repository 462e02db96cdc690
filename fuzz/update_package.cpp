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
//   'I' the install: the next byte says how the rest (a tar package) is
//       signed with a key this run made, so that signed but bad packages
//       reach the unpacking and the switch. A refused install leaves the
//       install folder exactly as it was; an accepted one adds one sibling
//       folder holding the program, points `previous` at the running folder
//       and `current` at the new one, changes nothing else and ends the
//       process with code 0.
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

#include "platform/base64.hpp"
#include "platform/random.hpp"
#include "platform/signature.hpp"
#include "shell/self_update/minisign.hpp"
#include "shell/self_update/tar_package.hpp"
#include "shell/self_update/self_update.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace up = zarn::shell::self_update;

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
  fuzz::require(up::compare_versions(update->version, update->version) == 0, "an offered version is not itself");
  const auto newer = up::compare_versions(update->version, running_version);
  const auto older = up::compare_versions(running_version, update->version);
  fuzz::require(newer.has_value() && older.has_value(), "an offered version does not order");
  fuzz::require(*newer == -*older, "version order is not symmetric");
}

void check_signature(std::string_view signature_file) {
  static const auto key = up::parse_minisign_key(platform::base64_encode(fuzz::bytes_of(test_public_key)));
  fuzz::require(key.has_value(), "the test key does not read");
  const std::string encoded = platform::base64_encode(fuzz::bytes_of(signature_file));
  const auto package = fuzz::bytes_of(signed_package);
  const auto comment = up::verify_minisign(*key, package, encoded);
  if (comment)
    fuzz::require(std::ranges::find(signed_comments, *comment) != signed_comments.end(),
                  "a trusted comment the key never signed checks");
  // The signature as text of its own: the reader refuses it or checks it the same.
  const auto direct = up::verify_minisign(*key, package, signature_file);
  if (direct)
    fuzz::require(std::ranges::find(signed_comments, *direct) != signed_comments.end(),
                  "a trusted comment the key never signed checks");
  if (const auto decoded = up::decode_base64(encoded))
    fuzz::require(*decoded == signature_file, "base64 does not read back");
  else
    fuzz::require(false, "standard base64 is refused");
  (void)up::parse_minisign_key(signature_file);
}

void check_tar(std::span<const std::uint8_t> archive) {
  const fs::path sandbox = fuzz::private_folder() / "tar";
  const fs::path folder = sandbox / "package";
  std::error_code error;
  fs::remove_all(sandbox, error);
  fs::create_directories(folder);
  (void)up::unpack_tar(archive, folder);

  for (const auto& entry : fs::directory_iterator(sandbox))
    fuzz::require(entry.path() == folder, "the package wrote beside its folder");
  fuzz::require_confined(folder);
  fs::remove_all(sandbox, error);
}

// The install. The key is this run's own: the package signatures are made
// per input, as the update server's owner would make them.
constexpr std::string_view program_name = "zarn-shopdesk";
constexpr std::string_view running_folder = "shopdesk-0.1.1";
constexpr std::string_view offered_version = "0.2.0";

template <std::size_t N>
std::string text_of_array(const std::array<std::uint8_t, N>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct SigningKey {
  platform::Ed25519Seed seed{};
  std::array<std::uint8_t, 8> id{};
  std::string public_key_file;  // base64, as the build carries it
};

const SigningKey& signing_key() {
  static const SigningKey made = [] {
    SigningKey key;
    platform::random_bytes(key.seed);
    platform::random_bytes(key.id);
    const auto public_key = platform::ed25519_public_key(key.seed);
    fuzz::require(public_key.has_value(), "no public key for the run's key");
    const std::string line = "Ed" + text_of_array(key.id) + text_of_array(*public_key);
    const std::string file = "untrusted comment: minisign public key of this fuzz run\n" +
                             platform::base64_encode(fuzz::bytes_of(line)) + "\n";
    key.public_key_file = platform::base64_encode(fuzz::bytes_of(file));
    return key;
  }();
  return made;
}

std::string sign(std::span<const std::uint8_t> message) {
  const auto signature = platform::ed25519_sign(signing_key().seed, message);
  fuzz::require(signature.has_value(), "the run's key does not sign");
  return text_of_array(*signature);
}

// How an input's package is signed, by its first byte.
enum class Signing : std::uint8_t { Prehashed, Legacy, OtherVersion, OtherBytes, count };

// base64 of a minisign signature file over `package`.
std::string signature_file(std::span<const std::uint8_t> package, Signing how) {
  std::vector<std::uint8_t> message(package.begin(), package.end());
  if (how == Signing::OtherBytes) message.push_back(0);
  const bool prehashed = how != Signing::Legacy;
  std::string signature;
  if (prehashed) {
    const auto digest = platform::blake2b_512(message);
    fuzz::require(digest.has_value(), "no BLAKE2b digest");
    signature = sign(*digest);
  } else {
    signature = sign(message);
  }
  const std::string version = how == Signing::OtherVersion ? "0.3.0" : std::string(offered_version);
  const std::string comment = "timestamp:1800000000\tfile:shopdesk-" + version + ".tar\tversion:" + version;
  const std::string global = sign(fuzz::bytes_of(signature + comment));
  const std::string line = (prehashed ? "ED" : "Ed") + text_of_array(signing_key().id) + signature;
  const std::string file = "untrusted comment: signature from this fuzz run\n" +
                           platform::base64_encode(fuzz::bytes_of(line)) + "\ntrusted comment: " + comment + "\n" +
                           platform::base64_encode(fuzz::bytes_of(global)) + "\n";
  return platform::base64_encode(fuzz::bytes_of(file));
}

struct Install {
  fs::path root;
  fs::path executable;  // through the `current` link
  up::Updater updater;
};

void point_current_at_running(const fs::path& root) {
  std::error_code error;
  fs::remove(root / up::current_link, error);
  fs::create_directory_symlink(std::string(running_folder), root / up::current_link);
}

const Install& install_root() {
  static const Install made = [] {
    const fs::path root = fuzz::private_folder() / "install";
    const fs::path running = root / std::string(running_folder);
    fs::create_directories(running);
    std::ofstream(running / std::string(program_name)) << "#!/bin/sh\n";
    fs::permissions(running / std::string(program_name), fs::perms::owner_all);
    std::ofstream(running / "resources.dat") << "resources of 0.1.1\n";
    point_current_at_running(root);
    auto updater = up::Updater::build({.endpoint = "https://updates.invalid/desktop-updates/latest.json",
                                       .pubkey = signing_key().public_key_file,
                                       .require_signed_version = true,
                                       .current_version = std::string(running_version),
                                       .package_limit = 1 << 20,
                                       .check_timeout = up::check_timeout});
    fuzz::require(updater.has_value(), "the updater does not build with the run's key");
    return Install{root, root / std::string(up::current_link) / std::string(program_name), std::move(*updater)};
  }();
  return made;
}

// Every entry below `folder`, links not followed: its kind, permissions and
// link target or content.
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

void check_install(std::span<const std::uint8_t> input) {
  if (input.empty()) return;
  const auto how = static_cast<Signing>(input[0] % static_cast<std::uint8_t>(Signing::count));
  const auto package = input.subspan(1);
  const Install& install = install_root();
  const auto before = snapshot(install.root);

  up::OfferedUpdate update;
  update.version = std::string(offered_version);
  update.url = "https://updates.invalid/desktop-updates/zarn-shopdesk-linux-x86_64.tar";
  update.signature = signature_file(package, how);
  std::optional<int> exit_code;
  const auto installed =
      install.updater.install(update, package, {.executable = install.executable, .exit = [&](int code) { exit_code = code; }});
  if (!installed) {
    fuzz::require(!exit_code, "a refused install ends the process");
    fuzz::require(snapshot(install.root) == before, "a refused install changed the install folder");
    return;
  }
  fuzz::require(how == Signing::Prehashed || how == Signing::Legacy, "a package signed for something else installs");
  fuzz::require(exit_code == 0, "an install does not end the process with code 0");

  const auto current = fs::read_symlink(install.root / up::current_link);
  fuzz::require(current == current.filename() && current.string() != running_folder &&
                    current.string().starts_with("shopdesk-" + std::string(offered_version)),
                "current does not name a new sibling folder");
  fuzz::require(fs::read_symlink(install.root / up::previous_link) == fs::path(std::string(running_folder)),
                "previous does not name the running folder");
  const fs::path added = install.root / current;
  fuzz::require_confined(added);
  const auto program = fs::symlink_status(added / std::string(program_name));
  fuzz::require(fs::is_regular_file(program) && (program.permissions() & fs::perms::owner_exec) != fs::perms::none,
                "the new folder holds no program");
  auto after = snapshot(install.root);
  std::erase_if(after, [&](const auto& entry) {
    return fs::path(entry.first).begin()->string() == current.string() || entry.first == up::previous_link;
  });
  auto kept = before;
  kept.erase(std::string(up::current_link));
  after.erase(std::string(up::current_link));
  fuzz::require(after == kept, "an install changed more than its own folder and the two links");

  std::error_code error;
  fs::remove_all(added, error);
  fs::remove(install.root / up::previous_link, error);
  point_current_at_running(install.root);
}

}  // namespace

// The key and the install folder are made before the first input, outside
// libFuzzer's time limit per input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  install_root();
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
