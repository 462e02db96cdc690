// DPAPI for the current user.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/secret.hpp"
#include "test_support.hpp"

namespace {

using platform_test::bytes;

using platform::SecretFailure;

// Covers an empty secret, bytes that are not UTF-8 including a zero and a line ending, and a
// buffer of 100000 bytes. The results are compared as whole vectors, so a lost or added byte fails
// as well.
TEST(DpapiSecret, RoundTripsAnyBytes) {
  const std::vector<std::uint8_t> cases[] = {
      bytes("token-123"),
      {},
      {0xFF, 0xFE, 0x00, 0x0D, 0x0A},
      std::vector<std::uint8_t>(100000, 0x5A),
  };
  for (const auto& plain : cases) {
    const auto blob = platform::protect_for_current_user(plain);
    ASSERT_TRUE(blob) << plain.size();
    const auto back = platform::unprotect_for_current_user(*blob);
    ASSERT_TRUE(back) << plain.size();
    EXPECT_EQ(std::vector<std::uint8_t>(back->bytes().begin(), back->bytes().end()), plain);
  }
}

// Protects the same plaintext twice: the blobs must differ, and the plaintext must not appear as a
// run of bytes in the first.
TEST(DpapiSecret, BlobsAreNotDeterministicAndHideThePlaintext) {
  const auto plain = bytes("very secret value");
  const auto one = platform::protect_for_current_user(plain).value();
  const auto two = platform::protect_for_current_user(plain).value();
  EXPECT_NE(one, two);
  EXPECT_EQ(std::search(one.begin(), one.end(), plain.begin(), plain.end()), one.end());
}

// Each case is a damaged copy of a genuine blob or bytes that never came from one, and all must
// give the same error.
TEST(DpapiSecret, RefusesWhatItDidNotProduce) {
  const auto blob = platform::protect_for_current_user(bytes("token-123")).value();
  auto last_flipped = blob;
  last_flipped.back() ^= 0x01;
  auto middle_flipped = blob;
  // Counts back from the end, so the blob must be at least 40 bytes long; with fewer, the unsigned
  // subtraction would wrap around.
  middle_flipped[blob.size() - 40] ^= 0x80;
  const std::vector<std::uint8_t> cases[] = {
      last_flipped,
      middle_flipped,
      std::vector<std::uint8_t>(blob.begin(), blob.end() - 1),
      std::vector<std::uint8_t>(blob.begin(), blob.begin() + 20),
      std::vector<std::uint8_t>(blob.size(), 0x42),
      bytes("0123456789abcdef"),
      {},
  };
  for (const auto& bad : cases) {
    const auto result = platform::unprotect_for_current_user(bad);
    ASSERT_FALSE(result) << bad.size();
    EXPECT_EQ(result.error(), SecretFailure::UnprotectFailed);
  }
}

}  // namespace
