// BCrypt has neither Ed25519 nor BLAKE2b: both come from libgcrypt, built
// for mingw by Debian and linked statically.
#include "platform/signature.hpp"


#include <gcrypt.h>

namespace platform {

namespace {

bool library_ready() noexcept {
  static const bool ready = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

struct Sexp {
  gcry_sexp_t value = nullptr;
  Sexp() = default;
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  ~Sexp() { gcry_sexp_release(value); }
};

}  // namespace

std::optional<Blake2b512Digest> blake2b_512(std::span<const std::uint8_t> data) noexcept {
  if (!library_ready()) return std::nullopt;
  Blake2b512Digest digest{};
  gcry_md_hash_buffer(GCRY_MD_BLAKE2B_512, digest.data(), data.data(), data.size());
  return digest;
}

bool ed25519_verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                    const Ed25519Signature& signature) noexcept {
  if (!library_ready()) return false;
  Sexp public_key, data, signed_value;
  if (gcry_sexp_build(&public_key.value, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(key.size()), key.data()) != 0)
    return false;
  // EdDSA signs the message itself (SHA-512 inside the scheme), not a digest of ours.
  if (gcry_sexp_build(&data.value, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0)
    return false;
  if (gcry_sexp_build(&signed_value.value, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                      signature.data() + 32) != 0)
    return false;
  return gcry_pk_verify(signed_value.value, data.value, public_key.value) == 0;
}

}  // namespace platform
