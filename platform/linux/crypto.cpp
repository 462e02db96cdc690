#include "platform/crypto.hpp"

#include <cstdlib>

#include <openssl/evp.h>

namespace platform {

Sha256Digest sha256(std::span<const std::uint8_t> data) noexcept {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    // Only a broken crypto library gets here; a wrong digest would be worse.
    std::abort();
  }
  return digest;
}

}  // namespace platform
