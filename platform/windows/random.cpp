/*
 * Fills the span from the system generator in chunks of at most 1 GiB, which fit the ULONG length;
 * failure aborts, so callers never continue with unfilled bytes.
 */
#include "platform/random.hpp"

#include <cstdlib>

#include "win.hpp"
// After windows.h, which bcrypt.h relies on.
#include <bcrypt.h>

namespace platform {

void random_bytes(std::span<std::uint8_t> out) noexcept {
  while (!out.empty()) {
    const ULONG chunk = out.size() > 0x40000000u ? 0x40000000u : static_cast<ULONG>(out.size());
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data(), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      std::abort();
    }
    out = out.subspan(chunk);
  }
}

}  // namespace platform
