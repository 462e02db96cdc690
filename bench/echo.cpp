// The round-trip baseline: reads native-messaging frames from standard input
// and writes each one back unchanged, with no parsing and no state, over the
// same raw streams the host uses.
#include <cstdint>
#include <span>
#include <vector>

#include "platform/stdio.hpp"

namespace {

bool read_exact(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = platform::read_stdin(buffer.subspan(done));
    if (!n || *n == 0) return false;
    done += *n;
  }
  return true;
}

}  // namespace

int main() {
  platform::prepare_binary_stdio();
  std::vector<std::uint8_t> frame(4);
  for (;;) {
    frame.resize(4);
    if (!read_exact(frame)) return 0;
    const std::size_t length = std::size_t{frame[0]} | std::size_t{frame[1]} << 8 | std::size_t{frame[2]} << 16 |
                               std::size_t{frame[3]} << 24;
    frame.resize(4 + length);
    if (!read_exact(std::span(frame).subspan(4))) return 1;
    if (!platform::write_stdout(frame)) return 1;
  }
}
