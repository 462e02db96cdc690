/*
 * Checks messages framed by a four-byte little-endian length, in both directions. For reading, a
 * byte vector is served through a source that hands out short pieces, and the shared position
 * afterwards shows how much the reader took. For writing, a sink gathers the bytes or notes that
 * it was called at all. The last test joins both: four threads write through one sink, and the
 * reader then takes the result apart again.
 */
#include "native_host/framing.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace {

using native_host::EndOfInput;
using platform::IoKind;

// Serves the bytes in chunks of at most `chunk`, to exercise short reads.
native_host::ByteSource source_of(std::vector<std::uint8_t>& bytes, std::size_t& pos, std::size_t chunk = 3) {
  // The vector and the position must outlive the source. At the end of the bytes n becomes 0,
  // which tells the reader that input is over. Since pos moves on for the caller, a later source
  // over the same pair continues there.
  return {[&bytes, &pos, chunk](std::span<std::uint8_t> out) -> platform::IoResult<std::size_t> {
    const std::size_t n = std::min({out.size(), bytes.size() - pos, chunk});
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), n, out.begin());
    pos += n;
    return n;
  }};
}

// Least significant byte first: 1'048'577 is 0x100001 and becomes 1, 0, 16, 0.
std::vector<std::uint8_t> header(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 24)};
}

struct FramingCase {
  const char* name;
  std::vector<std::uint8_t> input;
  std::optional<IoKind> error;  // nullopt: a message or end of input
  bool end_of_input;
  std::size_t consumed;  // bytes the reader may take
};

TEST(Framing, ReadEdgeCases) {
  // The announced length and the bytes present are set separately, so (10, 5) gives 9 bytes that
  // promise a body of 10.
  auto with_body = [](std::uint32_t n, std::size_t body) {
    auto v = header(n);
    v.resize(4 + body, 'x');
    return v;
  };
  // The consumed count shows where the reader stopped: a refused length costs only the 4 header
  // bytes, while a short body is read to its end, 4 + 5 = 9. Input that ends before the first byte
  // is a normal end; after it, an error.
  const FramingCase cases[] = {
      {"empty input", {}, std::nullopt, true, 0},
      {"one length byte", {1}, IoKind::UnexpectedEof, false, 1},
      {"three length bytes", {1, 0, 0}, IoKind::UnexpectedEof, false, 3},
      {"zero length", with_body(0, 4), IoKind::InvalidData, false, 4},
      {"over the limit", with_body(1'048'577, 4), IoKind::InvalidData, false, 4},
      {"short body", with_body(10, 5), IoKind::UnexpectedEof, false, 9},
      {"non-JSON body passes", with_body(2, 2), std::nullopt, false, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = c.input;
    std::size_t pos = 0;
    auto read = native_host::read_native_message(source_of(bytes, pos));
    if (c.error) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind, *c.error);
      if (*c.error == IoKind::InvalidData) {
        EXPECT_EQ(read.error().message, "invalid native message size");
      }
    } else {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(std::holds_alternative<EndOfInput>(*read), c.end_of_input);
    }
    EXPECT_EQ(pos, c.consumed);
  }
}

TEST(Framing, LargestMessageIsAccepted) {
  // Filled by index: resizing the header makes GCC 12 at -O3 warn falsely.
  std::vector<std::uint8_t> bytes(4 + 1'048'576, ' ');
  const auto head = header(1'048'576);
  for (std::size_t i = 0; i < head.size(); ++i) bytes[i] = head[i];
  std::size_t pos = 0;
  auto read = native_host::read_native_message(source_of(bytes, pos, 65536));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(*read).size(), 1'048'576u);
}

TEST(Framing, WriterSortsKeysAndCountsBytes) {
  std::vector<std::uint8_t> out;
  native_host::ByteSink sink{[&](std::span<const std::uint8_t> b) -> platform::IoResult<void> {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  }};
  ASSERT_TRUE(native_host::write_native_message({{"ok", false}, {"error", "请先启动桌面客户端"}, {"version", 1}}, sink));
  const std::string body = R"({"error":"请先启动桌面客户端","ok":false,"version":1})";
  EXPECT_EQ(out, native_host::frame(body));
  EXPECT_EQ(out.size(), body.size() + 4);
  // The header counts bytes, not characters: the nine Chinese characters take 3 bytes each in
  // UTF-8, 27 of the 62.
  EXPECT_EQ((std::vector<std::uint8_t>(out.begin(), out.begin() + 4)), (std::vector<std::uint8_t>{62, 0, 0, 0}));
}

TEST(Framing, OversizedFrameIsRefusedWholly) {
  bool wrote = false;
  native_host::ByteSink sink{[&](std::span<const std::uint8_t>) -> platform::IoResult<void> {
    wrote = true;
    return {};
  }};
  // The value alone is as long as the largest body; the 11 bytes of JSON around it bring the total
  // to 1'048'587.
  auto sent = native_host::write_native_message({{"data", std::string(1'048'576, 'x')}}, sink);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, IoKind::InvalidData);
  EXPECT_FALSE(wrote);
}

TEST(Framing, ConcurrentWritersNeverInterleave) {
  std::mutex m;
  std::vector<std::uint8_t> out;
  // Each write is delivered byte by byte to make interleaving visible.
  native_host::ByteSink sink{[&](std::span<const std::uint8_t> b) -> platform::IoResult<void> {
    for (auto byte : b) {
      // The lock protects the vector but is released after each byte, so frames stay whole only if
      // write_native_message keeps other writers out for a full frame.
      std::lock_guard lock(m);
      out.push_back(byte);
    }
    return {};
  }};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // A failed assertion ends only this thread's lambda; the frames it did not write are then
      // missing from 4 * 50 = 200.
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(native_host::write_native_message({{"t", t}, {"i", i}}, sink));
    });
  }
  for (auto& th : threads) th.join();
  std::size_t pos = 0;
  int frames = 0;
  while (pos < out.size()) {
    auto read = native_host::read_native_message(source_of(out, pos, 64));
    ASSERT_TRUE(read.has_value());
    const auto& body = std::get<std::vector<std::uint8_t>>(*read);
    ASSERT_TRUE(desktop_core::json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size())));
    ++frames;
  }
  EXPECT_EQ(frames, 200);
}

}  // namespace
