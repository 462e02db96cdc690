// Secrets at rest through DPAPI: bound to the current Windows user (never
// the machine), no extra entropy, and never a dialog.
#include "platform/secret.hpp"

#include <limits>

#include "win.hpp"
// After windows.h, which wincrypt.h relies on.
#include <wincrypt.h>

namespace platform {

namespace {

// DPAPI refuses a null data pointer even for zero bytes, yet an empty secret
// is valid input; hand it a harmless address instead.
DATA_BLOB input_blob(std::span<const std::uint8_t> bytes) noexcept {
  static std::uint8_t empty = 0;
  auto* data = bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), data};
}

bool fits_blob(std::span<const std::uint8_t> bytes) noexcept {
  return bytes.size() <= std::numeric_limits<DWORD>::max();
}

}  // namespace

std::expected<std::vector<std::uint8_t>, SecretFailure> protect_for_current_user(
    std::span<const std::uint8_t> plain) {
  if (!fits_blob(plain)) return std::unexpected(SecretFailure::ProtectFailed);
  DATA_BLOB in = input_blob(plain);
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return std::unexpected(SecretFailure::ProtectFailed);
  }
  std::vector<std::uint8_t> blob(out.pbData, out.pbData + out.cbData);
  ::LocalFree(out.pbData);
  return blob;
}

std::expected<SecretBytes, SecretFailure> unprotect_for_current_user(std::span<const std::uint8_t> blob) {
  if (!fits_blob(blob) || blob.empty()) return std::unexpected(SecretFailure::UnprotectFailed);
  DATA_BLOB in = input_blob(blob);
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return std::unexpected(SecretFailure::UnprotectFailed);
  }
  SecretBytes plain(std::vector<std::uint8_t>(out.pbData, out.pbData + out.cbData));
  // The system's copy of the plaintext is wiped before it goes back to the heap.
  secure_wipe(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return plain;
}

}  // namespace platform
