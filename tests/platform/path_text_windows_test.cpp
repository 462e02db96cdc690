// Paths and UTF-8 text on Windows, where a path is UTF-16.
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/path_text.hpp"

namespace {

TEST(PathTextWindows, Utf8RoundTripsThroughUtf16) {
  const std::string text = "C:\\Users\\\xE5\xBC\xA0\xE4\xB8\x89\\AppData\\Local\\com.zarn.shopdesk";  // 张三
  const std::filesystem::path path = platform::path_from_utf8(text);
  EXPECT_EQ(path.native(), L"C:\\Users\\\u5f20\u4e09\\AppData\\Local\\com.zarn.shopdesk");
  EXPECT_EQ(platform::path_to_utf8(path), text);
  // Names Windows allows but Unicode does not: replaced, never thrown on.
  EXPECT_EQ(platform::path_to_utf8(std::filesystem::path(L"a\xD800" L"b")), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(platform::path_from_utf8("a\xFF" "b").native(), L"a\xFFFD" L"b");
}

TEST(PathTextWindows, AbsoluteMeansADriveOrNetworkPrefixAndARoot) {
  const struct {
    std::string_view text;
    bool absolute;
  } cases[] = {
      {"C:\\Program Files\\zarn\\zarn-temu-native-host.exe", true},
      {"d:/zarn/host.exe", true},
      {"\\\\server\\share\\host.exe", true},
      {"//server/share/host.exe", true},
      {"\\\\?\\C:\\zarn\\host.exe", true},
      {"zarn-temu-native-host.exe", false},
      {".\\zarn-temu-native-host.exe", false},
      {"\\zarn\\host.exe", false},  // root without a drive
      {"C:host.exe", false},         // drive without a root
      {"C:", false},
      {"\\\\\\server", false},
      {"/usr/bin/host", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::is_absolute_path_text(c.text), c.absolute) << c.text;
}

}  // namespace
