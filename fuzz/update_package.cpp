// The self-update's three readers of what the update server sends, chosen
// by the input's first byte:
//   'F' the feed body: what it offers is a version that orders against
//       itself and the running one both ways round;
//   'S' the minisign signature file (the feed carries it in base64) over a
//       fixed package under the test key: the only trusted comments that can
//       ever check are the ones the key's owner signed;
//   'T' the tar package, unpacked into a folder of its own: nothing appears
//       beside that folder, nothing inside it is a link, and each entry's
//       real path stays inside it, whether the unpack succeeds or not.
#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/base64.hpp"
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
  static const auto key = up::parse_minisign_key(platform::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(test_public_key.data()), test_public_key.size())));
  fuzz::require(key.has_value(), "the test key does not read");
  const std::string encoded = platform::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(signature_file.data()), signature_file.size()));
  const auto package = std::span(reinterpret_cast<const std::uint8_t*>(signed_package.data()), signed_package.size());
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

}  // namespace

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
    default:
      break;
  }
  return 0;
}
