#include <cstddef>

#include "platform/secret.hpp"

namespace platform {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data == nullptr) return;
  // Writes through a volatile pointer are observable, so they survive even
  // when the memory is freed right after.
  auto* bytes = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    secure_wipe(bytes_.data(), bytes_.size());
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

SecretBytes::~SecretBytes() { secure_wipe(bytes_.data(), bytes_.size()); }

}  // namespace platform
