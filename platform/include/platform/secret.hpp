// Protection of secrets at rest for the current user. Blobs are opaque,
// non-deterministic and authenticated: anything that was not produced by
// protect() for this user fails to unprotect.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace platform {

// A byte buffer that is wiped before its memory is released.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<std::uint8_t> bytes) noexcept : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Overwrites the memory with zeros in a way the compiler may not elide.
void secure_wipe(void* data, std::size_t size) noexcept;
// A text's whole buffer, the bytes past its end that an earlier, longer
// value left there included.
inline void secure_wipe(std::string& text) noexcept { secure_wipe(text.data(), text.capacity()); }

enum class SecretFailure {
  ProtectFailed,    // no key could be made or the cipher failed
  UnprotectFailed,  // missing key, foreign, damaged, truncated or random blob
};

std::expected<std::vector<std::uint8_t>, SecretFailure> protect_for_current_user(
    std::span<const std::uint8_t> plain);

std::expected<SecretBytes, SecretFailure> unprotect_for_current_user(
    std::span<const std::uint8_t> blob);

}  // namespace platform
