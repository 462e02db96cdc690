// Secrets at rest: AES-256-GCM under one random key per user. The key lives
// in the user's configuration folder, outside the data folder, so a copied
// data folder does not carry the means to read its secrets.
#include "platform/secret.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.hpp"
#include "platform/known_folders.hpp"
#include "platform/random.hpp"
#include "posix_io.hpp"

namespace platform {

namespace {

using posix::private_to_user;
using std::filesystem::path;

constexpr std::array<std::uint8_t, 4> blob_magic = {'Z', 'S', 'E', 'C'};
constexpr std::uint8_t blob_version = 1;
constexpr std::size_t header_size = blob_magic.size() + 1;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
constexpr std::size_t key_size = 32;
constexpr std::size_t overhead = header_size + nonce_size + tag_size;

// A key copy that is wiped when it goes out of scope.
struct Key {
  std::array<std::uint8_t, key_size> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::optional<path> key_folder() {
  const auto config = user_config_dir();
  if (!config) return std::nullopt;
  return *config / "com.zarn.shopdesk-secret";
}

bool folder_is_private(const path& folder) {
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && private_to_user(info);
}

enum class KeyRead { Found, Missing, Refused };

KeyRead read_key(const path& file, Key& key) {
  auto handle = File::open(file, OpenOptions{.read = true, .no_follow = true, .regular_only = true});
  if (!handle) return handle.error().kind == IoKind::NotFound ? KeyRead::Missing : KeyRead::Refused;
  struct stat info {};
  if (::fstat(static_cast<int>(handle->native()), &info) != 0 || !private_to_user(info) ||
      info.st_size != static_cast<off_t>(key_size)) {
    return KeyRead::Refused;
  }
  const auto got = handle->read_at(0, key.bytes);
  return got && *got == key_size ? KeyRead::Found : KeyRead::Refused;
}

std::string temp_name() {
  std::array<std::uint8_t, 8> salt{};
  random_bytes(salt);
  constexpr char hex[] = "0123456789abcdef";
  std::string name = "key." + std::to_string(::getpid()) + ".";
  for (const auto byte : salt) {
    name += hex[byte >> 4];
    name += hex[byte & 0x0f];
  }
  return name + ".tmp";
}

bool write_new_file(const path& file, std::span<const std::uint8_t> content) {
  posix::UniqueFd fd(posix::retry_eintr(
      [&] { return ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); }));
  if (!fd.valid()) return false;
  // Flushed before it is linked into place, so that a crash never leaves an
  // empty key behind the name.
  return posix::write_all(fd.get(), content).has_value() && ::fsync(fd.get()) == 0;
}

void sync_folder(const path& folder) {
  posix::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

// Reads the user's key, or makes it when there is none yet. Creators that
// race agree: each writes a private temporary file and links it to the final
// name; link never replaces, so the first one wins and the others read it.
bool load_or_create_key(Key& key) {
  const auto folder = key_folder();
  if (!folder || !create_private_dirs(*folder) || !folder_is_private(*folder)) return false;
  const path file = *folder / "key";
  switch (read_key(file, key)) {
    case KeyRead::Found: return true;
    case KeyRead::Refused: return false;
    case KeyRead::Missing: break;
  }

  Key fresh;
  random_bytes(fresh.bytes);
  const path temp = *folder / temp_name();
  const bool written = write_new_file(temp, fresh.bytes);
  const bool linked = written && ::link(temp.c_str(), file.c_str()) == 0;
  const bool lost_race = written && !linked && errno == EEXIST;
  ::unlink(temp.c_str());
  if (linked) {
    sync_folder(*folder);
    key.bytes = fresh.bytes;
    return true;
  }
  return lost_race && read_key(file, key) == KeyRead::Found;
}

bool load_existing_key(Key& key) {
  const auto folder = key_folder();
  return folder && folder_is_private(*folder) && read_key(*folder / "key", key) == KeyRead::Found;
}

// The header plus the uid: a blob moved to another user's store, or given
// another header, does not authenticate.
std::array<std::uint8_t, header_size + 4> associated_data() {
  std::array<std::uint8_t, header_size + 4> data{};
  std::copy(blob_magic.begin(), blob_magic.end(), data.begin());
  data[blob_magic.size()] = blob_version;
  const auto uid = static_cast<std::uint32_t>(::getuid());
  for (std::size_t i = 0; i < 4; ++i) data[header_size + i] = static_cast<std::uint8_t>(uid >> (8 * i));
  return data;
}

// One AES-256-GCM pass. Encrypting writes the tag; decrypting checks it and
// fails on any mismatch.
bool run_gcm(bool encrypt, const Key& key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> in,
             std::span<std::uint8_t> out, std::span<std::uint8_t> tag) {
  const std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  const int enc = encrypt ? 1 : 0;
  int length = 0;
  const auto aad = associated_data();
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce.data(), enc) != 1 ||
      EVP_CipherUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  // The cipher takes int lengths; feed large inputs in slices.
  constexpr std::size_t slice = std::size_t{1} << 30;
  std::size_t done = 0;
  while (done < in.size()) {
    const std::size_t step = std::min(in.size() - done, slice);
    if (EVP_CipherUpdate(ctx.get(), out.data() + done, &length, in.data() + done, static_cast<int>(step)) != 1 ||
        static_cast<std::size_t>(length) != step) {
      return false;
    }
    done += step;
  }
  if (!encrypt &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1) {
    return false;
  }
  std::array<std::uint8_t, 16> final_block{};  // GCM writes nothing here, but the call wants room
  if (EVP_CipherFinal_ex(ctx.get(), final_block.data(), &length) != 1 || length != 0) return false;
  return !encrypt ||
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) == 1;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, SecretFailure> protect_for_current_user(
    std::span<const std::uint8_t> plain) {
  Key key;
  if (!load_or_create_key(key)) return std::unexpected(SecretFailure::ProtectFailed);

  std::vector<std::uint8_t> blob(overhead + plain.size());
  std::copy(blob_magic.begin(), blob_magic.end(), blob.begin());
  blob[blob_magic.size()] = blob_version;
  const auto nonce = std::span(blob).subspan(header_size, nonce_size);
  random_bytes(nonce);
  const auto cipher_text = std::span(blob).subspan(header_size + nonce_size, plain.size());
  const auto tag = std::span(blob).subspan(blob.size() - tag_size);
  if (!run_gcm(true, key, nonce, plain, cipher_text, tag)) return std::unexpected(SecretFailure::ProtectFailed);
  return blob;
}

std::expected<SecretBytes, SecretFailure> unprotect_for_current_user(std::span<const std::uint8_t> blob) {
  if (blob.size() < overhead || !std::equal(blob_magic.begin(), blob_magic.end(), blob.begin()) ||
      blob[blob_magic.size()] != blob_version) {
    return std::unexpected(SecretFailure::UnprotectFailed);
  }
  Key key;
  if (!load_existing_key(key)) return std::unexpected(SecretFailure::UnprotectFailed);

  const auto nonce = blob.subspan(header_size, nonce_size);
  const auto cipher_text = blob.subspan(header_size + nonce_size, blob.size() - overhead);
  std::array<std::uint8_t, tag_size> tag{};
  std::copy(blob.end() - tag_size, blob.end(), tag.begin());
  std::vector<std::uint8_t> plain(cipher_text.size());
  if (!run_gcm(false, key, nonce, cipher_text, plain, tag)) {
    // Whatever was decrypted before the tag check failed is still secret.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(SecretFailure::UnprotectFailed);
  }
  return SecretBytes(std::move(plain));
}

}  // namespace platform
