// Base64 in the one form the WeChat QR check and the photo payloads need:
// RFC 4648 vectors both ways, and every non-canonical spelling refused.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base64.hpp"
#include "test_support.hpp"

namespace {

using platform_test::bytes;

TEST(Base64, Rfc4648VectorsRoundTrip) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(platform::base64_encode(bytes(plain)), encoded) << plain;
    EXPECT_EQ(platform::base64_decode_canonical(encoded), bytes(plain)) << encoded;
  }
}

TEST(Base64, NonCanonicalTextsAreRefused) {
  const std::string_view cases[] = {
      "Zg",        // padding left out
      "Zg=",       // padding short
      "Zh==",      // unused bits set
      "Zm9=",      // unused bits set
      "Zm 9v",     // white space
      "Zm9v\n",    // trailing newline
      "Zm-v",      // url-safe alphabet
      "Zm_v",
      "Z===",      // too much padding
      "====",
      "Zg==Zg==",  // padding inside
  };
  for (const auto text : cases) EXPECT_FALSE(platform::base64_decode_canonical(text).has_value()) << text;
}

}  // namespace
