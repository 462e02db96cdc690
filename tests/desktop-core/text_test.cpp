/*
 * Pins down the text helpers at their edges: which bytes count as UTF-8, which characters as white
 * space, and that lengths are in Unicode scalars, not bytes.
 */
#include "desktop_core/text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace desktop_core::text;

TEST(Text, Utf8Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The refused ones are bytes UTF-8 never uses, overlong forms (C0 AF, E0 80 AF), a surrogate (ED
  // A0 80), a cut-off sequence and a value above U+10FFFF.
  const Case cases[] = {
      {"", true},           {"abc", true},          {"测试", true},          {"\xF0\x9F\x98\x80", true},
      {"\xFF\xFE", false},  {"\xC0\xAF", false},    {"\xE0\x80\xAF", false}, {"\xED\xA0\x80", false},
      {"\xE6\xB5", false},  {"\xF4\x90\x80\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Text, WhiteSpaceIsUnicodes) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank("   "));
  EXPECT_TRUE(is_blank("\u3000\u00A0\u2028\t\n"));
  EXPECT_FALSE(is_blank("\u200B"));  // zero width space is not White_Space
  EXPECT_FALSE(is_blank(" a "));
  EXPECT_EQ(trim("\u3000 port-1 \u00A0"), "port-1");
  EXPECT_EQ(trim("a b"), "a b");
}

TEST(Text, ScalarCountsAndPrefixes) {
  // One, three and four bytes: eight in all, but three scalars.
  EXPECT_EQ(scalar_count("a测😀"), 3u);
  EXPECT_EQ(scalar_prefix("a测😀b", 3), "a测😀");
  EXPECT_EQ(scalar_prefix("ab", 5), "ab");
}

}  // namespace
