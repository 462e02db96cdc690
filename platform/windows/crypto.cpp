#include "platform/crypto.hpp"

#include <cstdlib>

#include "win.hpp"
// After windows.h, which bcrypt.h relies on.
#include <bcrypt.h>

namespace platform {

namespace {

// The provider is opened once per process and kept: opening it is the
// expensive part, and a handle may be used from any thread.
BCRYPT_ALG_HANDLE sha256_provider() noexcept {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) std::abort();
    return handle;
  }();
  return provider;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) noexcept {
  // A system that cannot hash leaves nothing sensible to do, as with the
  // random source.
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0))) std::abort();
  while (!data.empty()) {
    const ULONG chunk = data.size() > 0x40000000u ? 0x40000000u : static_cast<ULONG>(data.size());
    // The call never writes through the pointer; the API just lacks const.
    if (!BCRYPT_SUCCESS(::BCryptHashData(hash, const_cast<PUCHAR>(data.data()), chunk, 0))) std::abort();
    data = data.subspan(chunk);
  }
  Sha256Digest digest{};
  if (!BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) std::abort();
  ::BCryptDestroyHash(hash);
  return digest;
}

}  // namespace platform
