// The encrypted ZIP writer on Windows, in the WinZip AES form (AE-2) that
// libzip writes on Linux: each entry Deflate-compressed (zlib, level 6, raw),
// then AES-256 in WinZip's counter mode (little-endian block counter from 1)
// under a key from PBKDF2-HMAC-SHA1 (1000 rounds) of the password and a
// fresh 16-byte salt, followed by the first 10 bytes of an HMAC-SHA1 of the
// encrypted bytes. AE-2 makes the CRC optional; libzip writes it and checks
// it on reading, so it is stored. The primitives are BCrypt's.
//
// Entry data comes from files the caller opened; a file is never reopened by
// name, and only its first `limit` bytes are read, while `finish` runs.
#include "platform/zip_writer.hpp"

#include <zlib.h>

#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "../win.hpp"
#include "platform/random.hpp"
// After windows.h, which bcrypt.h relies on.
#include <bcrypt.h>

namespace platform::zip {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int deflate_level = 6;
constexpr std::uint16_t dos_time_zero = 0;
constexpr std::uint16_t dos_date_1980_01_01 = 0x0021;
// Headers give this method in place of Deflate; the real one is in the AES extra field.
constexpr std::uint16_t method_winzip_aes = 99;
constexpr std::uint16_t method_deflate = 8;
constexpr std::uint16_t version_needed = 51;  // AES encryption
constexpr std::uint16_t flag_encrypted = 0x0001;
constexpr std::uint16_t flag_utf8_name = 0x0800;
constexpr std::size_t salt_size = 16;
constexpr std::size_t key_size = 32;
// Lets a reader reject a wrong password early; with two bytes, about 1 wrong password in 65,536
// still passes.
constexpr std::size_t verifier_size = 2;
constexpr std::size_t auth_code_size = 10;
constexpr ULONGLONG key_rounds = 1000;

IoError failed(std::string_view what) { return IoError::custom(IoKind::Other, std::string(what)); }

void put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Lowest byte first, as ZIP fields are: 0x04034b50 goes out as 50 4b 03 04.
void put32(Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The AES extra field: vendor version 2 (AE-2), "AE", strength 3 (256 bits),
// and the method of the data inside.
void put_aes_extra(Bytes& out) {
  put16(out, 0x9901);
  put16(out, 7);
  put16(out, 2);
  out.push_back('A');
  out.push_back('E');
  out.push_back(3);
  put16(out, method_deflate);
}
// The 7 bytes of data plus 4 for the field's own id and length; it has to change together with
// put_aes_extra.
constexpr std::uint16_t aes_extra_size = 11;

// Owns a BCrypt provider. A failed open leaves the handle null instead of reporting it, so get()
// has to be checked before use.
class Algorithm {
 public:
  Algorithm(const wchar_t* id, ULONG flags) {
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle_, id, nullptr, flags))) handle_ = nullptr;
  }
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;
  ~Algorithm() {
    if (handle_ != nullptr) ::BCryptCloseAlgorithmProvider(handle_, 0);
  }
  BCRYPT_ALG_HANDLE get() const noexcept { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (handle_ != nullptr) ::BCryptDestroyKey(handle_);
  }
  BCRYPT_KEY_HANDLE* out() noexcept { return &handle_; }
  BCRYPT_KEY_HANDLE get() const noexcept { return handle_; }

 private:
  BCRYPT_KEY_HANDLE handle_ = nullptr;
};

IoResult<Bytes> raw_deflate(std::span<const std::uint8_t> input) {
  z_stream stream{};
  // The negative window size asks for a raw stream with no zlib header or trailer, the form ZIP
  // stores.
  if (deflateInit2(&stream, deflate_level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(failed("deflate start failed"));
  // deflateBound gives the worst case for these settings, so one deflate call with Z_FINISH can
  // complete the stream. An empty input still yields a short valid stream.
  Bytes out(deflateBound(&stream, static_cast<uLong>(input.size())));
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  const auto written = stream.total_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return std::unexpected(failed("deflate failed"));
  out.resize(written);
  return out;
}

// Salt, verifier, encrypted data and authentication code: the whole stored
// body of one entry.
IoResult<Bytes> encrypt_entry(const std::string& password, std::span<const std::uint8_t> compressed) {
  // The HMAC flag is needed twice: PBKDF2 runs on an HMAC provider, and the authentication code
  // below is keyed.
  Algorithm sha1_hmac(BCRYPT_SHA1_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  Algorithm aes(BCRYPT_AES_ALGORITHM, 0);
  if (sha1_hmac.get() == nullptr || aes.get() == nullptr) return std::unexpected(failed("no AES or HMAC-SHA1"));
  // Counter mode needs each block encrypted by itself, which ECB does; a chaining mode would make
  // a block depend on the ones before it.
  if (!BCRYPT_SUCCESS(::BCryptSetProperty(aes.get(), BCRYPT_CHAINING_MODE,
                                          reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_ECB)),
                                          sizeof(BCRYPT_CHAIN_MODE_ECB), 0)))
    return std::unexpected(failed("AES mode refused"));

  std::array<std::uint8_t, salt_size> salt{};
  random_bytes(salt);
  // 66 bytes in order: the AES key at 0, the HMAC key at 32, the verifier at 64.
  std::array<std::uint8_t, 2 * key_size + verifier_size> derived{};
  if (!BCRYPT_SUCCESS(::BCryptDeriveKeyPBKDF2(sha1_hmac.get(), reinterpret_cast<PUCHAR>(const_cast<char*>(password.data())),
                                              static_cast<ULONG>(password.size()), salt.data(), salt.size(), key_rounds,
                                              derived.data(), static_cast<ULONG>(derived.size()), 0)))
    return std::unexpected(failed("key derivation failed"));

  Key key;
  if (!BCRYPT_SUCCESS(::BCryptGenerateSymmetricKey(aes.get(), key.out(), nullptr, 0, derived.data(), key_size, 0)))
    return std::unexpected(failed("AES key refused"));

  Bytes body(salt.begin(), salt.end());
  body.insert(body.end(), derived.begin() + 2 * key_size, derived.end());
  // The data begins at 18, after salt and verifier. It is copied in compressed form and encrypted
  // in place; 100 compressed bytes make a body of 16 + 2 + 100 + 10 = 128.
  const std::size_t data_at = body.size();
  body.insert(body.end(), compressed.begin(), compressed.end());

  // The key stream in runs of blocks: counter blocks in, one ECB call.
  constexpr std::size_t run_blocks = 4096;
  std::vector<std::uint8_t> counters(run_blocks * 16), stream(run_blocks * 16);
  // Runs on across the outer loop, so the second run starts at 4097; restarting it would use the
  // same key stream twice.
  std::uint64_t counter = 1;
  for (std::size_t at = 0; at < compressed.size(); at += run_blocks * 16) {
    const std::size_t length = std::min(run_blocks * 16, compressed.size() - at);
    // Rounds up so that a partial last block gets key stream too: 100 bytes need 7 blocks.
    const std::size_t blocks = (length + 15) / 16;
    // Only the low 8 bytes of each counter block are written below; the other 8 have to be zero.
    std::fill(counters.begin(), counters.end(), 0);
    for (std::size_t b = 0; b < blocks; ++b, ++counter)
      for (int i = 0; i < 8; ++i) counters[b * 16 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter >> (8 * i));
    ULONG got = 0;
    if (!BCRYPT_SUCCESS(::BCryptEncrypt(key.get(), counters.data(), static_cast<ULONG>(blocks * 16), nullptr, nullptr, 0,
                                        stream.data(), static_cast<ULONG>(blocks * 16), &got, 0)))
      return std::unexpected(failed("AES failed"));
    for (std::size_t i = 0; i < length; ++i) body[data_at + at + i] ^= stream[i];
  }

  std::array<std::uint8_t, 20> mac{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  // From here failures are gathered in `hashed` instead of returned, so the hash is destroyed and
  // the derived keys are wiped on either outcome.
  bool hashed = BCRYPT_SUCCESS(::BCryptCreateHash(sha1_hmac.get(), &hash, nullptr, 0, derived.data() + key_size,
                                                  key_size, 0));
  // Covers the encrypted data only, without salt or verifier, so it has to follow the XOR loop.
  hashed = hashed && BCRYPT_SUCCESS(::BCryptHashData(hash, body.data() + data_at, static_cast<ULONG>(compressed.size()), 0));
  hashed = hashed && BCRYPT_SUCCESS(::BCryptFinishHash(hash, mac.data(), mac.size(), 0));
  if (hash != nullptr) ::BCryptDestroyHash(hash);
  ::SecureZeroMemory(derived.data(), derived.size());
  if (!hashed) return std::unexpected(failed("HMAC failed"));
  body.insert(body.end(), mac.begin(), mac.begin() + auth_code_size);
  return body;
}

IoResult<Bytes> read_prefix(const File& source, std::uint64_t limit) {
  Bytes data;
  std::array<std::uint8_t, 65536> buffer{};
  while (data.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - data.size()));
    // The position is the size read so far, so a short read continues where it stopped. A limit of
    // 100,000 asks for 65,536 bytes and, if they all come, then 34,464. A file shorter than the
    // limit gives what it has, without an error.
    auto got = source.read_at(data.size(), std::span(buffer.data(), want));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    data.insert(data.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  return data;
}

bool is_ascii(std::string_view text) noexcept {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

struct Entry {
  std::string name;
  File source;
  std::uint64_t limit = 0;
};

}  // namespace

// `out` is borrowed: the caller's File has to outlive the writer's use of it and stay at its
// address.
struct EncryptedZipWriter::State {
  File* out = nullptr;
  std::string password;
  std::vector<Entry> entries;
};

EncryptedZipWriter::EncryptedZipWriter(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
EncryptedZipWriter::EncryptedZipWriter(EncryptedZipWriter&&) noexcept = default;
EncryptedZipWriter& EncryptedZipWriter::operator=(EncryptedZipWriter&&) noexcept = default;
// A moved-from writer has no state left, hence the check before the password is wiped.
EncryptedZipWriter::~EncryptedZipWriter() {
  if (state_) ::SecureZeroMemory(state_->password.data(), state_->password.size());
}

IoResult<EncryptedZipWriter> EncryptedZipWriter::start(File& out, std::string password) {
  auto state = std::make_unique<State>();
  state->out = &out;
  state->password = std::move(password);
  return EncryptedZipWriter(std::move(state));
}

// Only records the entry. The content is read in finish, so a change to the file before then shows
// up in the archive. The name's length has to fit its 16-bit header field.
IoResult<void> EncryptedZipWriter::add(std::string_view name, File source, std::uint64_t limit) {
  if (name.empty() || name.size() > std::numeric_limits<std::uint16_t>::max())
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "entry name"));
  state_->entries.push_back(Entry{std::string(name), std::move(source), limit});
  return {};
}

// Each entry is read, compressed and encrypted in memory, then written after its local header,
// while its directory record is collected for the end. A failure part way leaves the earlier
// entries in `out` with no directory. With no entries, only the 22-byte end record is written.
IoResult<void> EncryptedZipWriter::finish() {
  File& out = *state_->out;
  Bytes directory;
  std::uint64_t offset = 0;
  std::uint16_t count = 0;
  for (const auto& entry : state_->entries) {
    auto data = read_prefix(entry.source, entry.limit);
    if (!data) return std::unexpected(data.error());
    auto compressed = raw_deflate(*data);
    if (!compressed) return std::unexpected(compressed.error());
    auto body = encrypt_entry(state_->password, *compressed);
    if (!body) return std::unexpected(body.error());
    // Sizes and offsets are 32-bit fields and the count is a 16-bit one. The check comes before
    // this entry writes anything, and the 512 sets some room aside for headers.
    if (offset + body->size() + 512 > std::numeric_limits<std::uint32_t>::max() || count == 0xFFFF)
      return std::unexpected(IoError::custom(IoKind::FileTooLarge, "archive too large"));

    const std::uint16_t flags = flag_encrypted | (is_ascii(entry.name) ? 0 : flag_utf8_name);
    const auto name_size = static_cast<std::uint16_t>(entry.name.size());
    // Includes the salt, verifier and authentication code, not just the Deflate stream.
    const auto stored = static_cast<std::uint32_t>(body->size());
    const auto original = static_cast<std::uint32_t>(data->size());
    // What the local and the central header share, from the version needed on.
    Bytes common;
    put16(common, version_needed);
    put16(common, flags);
    put16(common, method_winzip_aes);
    put16(common, dos_time_zero);
    put16(common, dos_date_1980_01_01);
    put32(common, static_cast<std::uint32_t>(crc32(0, data->data(), static_cast<uInt>(data->size()))));
    put32(common, stored);
    put32(common, original);
    put16(common, name_size);
    put16(common, aes_extra_size);

    Bytes local;
    put32(local, 0x04034b50);
    local.insert(local.end(), common.begin(), common.end());
    local.insert(local.end(), entry.name.begin(), entry.name.end());
    put_aes_extra(local);
    if (auto written = out.write_all(local); !written) return written;
    if (auto written = out.write_all(*body); !written) return written;

    put32(directory, 0x02014b50);
    put16(directory, version_needed);  // made by: MS-DOS attributes, 5.1
    directory.insert(directory.end(), common.begin(), common.end());
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    // Where this entry's local header starts, so it has to be taken before `offset` moves on.
    put32(directory, static_cast<std::uint32_t>(offset));
    directory.insert(directory.end(), entry.name.begin(), entry.name.end());
    put_aes_extra(directory);

    // Counts only bytes written here, so the archive has to begin at the start of `out`. With a
    // 5-byte name the local header is 30 + 5 + 11 = 46 bytes; after a 128-byte body, a second
    // entry starts at 174.
    offset += local.size() + body->size();
    ++count;
  }
  Bytes end;
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  put16(end, count);
  put16(end, count);
  put32(end, static_cast<std::uint32_t>(directory.size()));
  // `offset` now stands just past the last body, where the directory is written next.
  put32(end, static_cast<std::uint32_t>(offset));
  put16(end, 0);
  if (auto written = out.write_all(directory); !written) return written;
  return out.write_all(end);
}

}  // namespace platform::zip
