/*
 * Checks hashing, random bytes and process identity against facts known from outside the code:
 * published digests, two independent draws that must differ, and the file name of the running test
 * program. The tests share no state and can run in any order.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"

namespace {

// Takes the high nibble first, so the byte 0xBA becomes "ba", the order in which the expected
// digests are written.
std::string hex(std::span<const std::uint8_t> data) {
  constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const auto byte : data) {
    out += digits[byte >> 4];
    out += digits[byte & 0x0f];
  }
  return out;
}

TEST(Sha256, KnownVectors) {
  const struct {
    std::string input;
    std::string_view digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    const auto digest = platform::sha256(
        std::span(reinterpret_cast<const std::uint8_t*>(c.input.data()), c.input.size()));
    EXPECT_EQ(hex(digest), c.digest) << c.input.size() << " bytes";
  }
}

TEST(RandomBytes, FillsWholeBuffersOfAnySize) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{32}, std::size_t{40'000'000}}) {
    std::vector<std::uint8_t> first(size), second(size);
    platform::random_bytes(first);
    platform::random_bytes(second);
    // Smaller sizes only have to return. Two empty buffers are equal, two single bytes match once
    // in 256 draws, and last(32) requires at least 32 elements.
    if (size >= 32) {
      EXPECT_NE(first, second) << size;
      // The tail is filled too, not only the first chunk.
      const auto tail = std::span(first).last(32);
      EXPECT_TRUE(std::ranges::any_of(tail, [](std::uint8_t b) { return b != 0; })) << size;
    }
  }
}

TEST(Process, CurrentExeNamesThisTestProgram) {
  const auto exe = platform::current_exe();
  ASSERT_TRUE(exe) << exe.error().debug();
  EXPECT_TRUE(exe->is_absolute());
#ifdef _WIN32
  EXPECT_EQ(exe->filename(), "platform_tests.exe");
#else
  EXPECT_EQ(exe->filename(), "shopdesk_unit_tests");
#endif
  EXPECT_GT(platform::current_pid(), 0u);
}

}  // namespace
