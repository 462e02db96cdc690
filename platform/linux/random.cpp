/*
 * Fills a span from the kernel's random source, or aborts the process, so a caller never continues
 * with partly filled bytes.
 */
#include "platform/random.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <sys/random.h>
#include <unistd.h>

namespace platform {

void random_bytes(std::span<std::uint8_t> out) noexcept {
  // getrandom returns at most 32 MiB - 1 per call from the urandom pool.
  constexpr std::size_t max_chunk = 33'554'431;
  std::size_t done = 0;
  while (done < out.size()) {
    // For 40,000,000 bytes the first request is 33,554,431 and, if fully served, the second is
    // 6,445,569; shorter results just add rounds.
    const std::size_t want = std::min(out.size() - done, max_chunk);
    const ssize_t got = ::getrandom(out.data() + done, want, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      constexpr char text[] = "fatal: the system random source is unavailable\n";
      [[maybe_unused]] const auto ignored = ::write(STDERR_FILENO, text, sizeof text - 1);
      std::abort();
    }
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace platform
