// The frame reader on whatever bytes a browser could send, delivered in
// reads of any size: every frame it returns must be exactly the bytes its
// prefix announced, and what it refuses must never be read past.
#include <algorithm>
#include <cstring>

#include "native_host/framing.hpp"
#include "support.hpp"

namespace {

using native_host::ByteSource;
using native_host::EndOfInput;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets how many bytes one read may return at most, so the
  // reader meets short reads at every offset of a frame.
  const std::size_t chunk = data[0] % 17 == 0 ? size : data[0] % 17;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  std::size_t offset = 0;
  const ByteSource source{[&](std::span<std::uint8_t> buffer) -> platform::IoResult<std::size_t> {
    const std::size_t n = std::min({buffer.size(), chunk, input.size() - offset});
    std::memcpy(buffer.data(), input.data() + offset, n);
    offset += n;
    return n;
  }};

  for (;;) {
    const std::size_t start = offset;
    auto message = native_host::read_native_message(source);
    if (!message) {
      fuzz::require(offset <= input.size(), "read past the input");
      return 0;
    }
    if (std::holds_alternative<EndOfInput>(*message)) {
      fuzz::require(start == input.size(), "end of input reported with bytes left");
      return 0;
    }
    const auto& body = std::get<std::vector<std::uint8_t>>(*message);
    fuzz::require(!body.empty() && body.size() <= native_host::max_incoming_message, "frame size out of bounds");
    fuzz::require(offset - start == body.size() + 4, "frame consumed a different number of bytes");
    const auto again = native_host::frame(fuzz::text_of(body.data(), body.size()));
    fuzz::require(std::equal(again.begin(), again.end(), input.begin() + static_cast<std::ptrdiff_t>(start)),
                  "frame of the body differs from the bytes read");
  }
}
