// The tray of the Windows backend: the notification-area icon with the
// program's picture, its two items and tooltip as the test seam writes
// them, and an item chosen through the tray reaching the handler. Wine
// without a display has no notification area: there the icon is refused,
// which the tray reports as its error (the set-up then fails, as the
// program's start rules say of a tray that cannot be made).
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tray.hpp"
#include "test_support.hpp"

namespace {

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Wine names itself through an export of its ntdll; its display is the
// host's X display.
bool running_under_wine_without_display() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const bool wine = ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  const char* display = std::getenv("DISPLAY");
  return wine && (display == nullptr || *display == '\0');
}

TEST(TrayWindows, IconWithTheProgramsPictureAndItsTwoItems) {
  platform_test::TempDir dir;
  ASSERT_EQ(::_wputenv_s(L"ZARN_TRAY_TEST_DIR", dir.path().c_str()), 0);
  const std::string png = read_text(SHOPDESK_ICON_PNG);
  ASSERT_FALSE(png.empty());
  std::vector<std::string> chosen;
  platform::TraySpec spec{
      .id = "com.zarn.shopdesk",
      .tooltip = "Valtmoren跨境工具箱桌面端 · v0.1.1",
      .items = {{"show", "打开窗口"}, {"quit", "退出"}},
      .image_png = std::vector<std::uint8_t>(png.begin(), png.end()),
      .on_item = [&](std::string_view id) { chosen.emplace_back(id); }};
  auto tray = platform::create_tray(spec);
  if (running_under_wine_without_display()) {
    ASSERT_FALSE(tray);
    EXPECT_EQ(tray.error().message, "the notification area refused the icon");
    ::_wputenv_s(L"ZARN_TRAY_TEST_DIR", L"");
    GTEST_SKIP() << "Wine without a display has no notification area";
  }
  ASSERT_TRUE(tray) << tray.error().message;
  EXPECT_EQ(read_text(dir.path() / "tray.txt"),
            "tooltip=Valtmoren跨境工具箱桌面端 · v0.1.1\nitem=show 打开窗口\nitem=quit 退出\n");
  (*tray)->activate("show");
  (*tray)->activate("quit");
  EXPECT_EQ(chosen, (std::vector<std::string>{"show", "quit"}));
  (*tray)->set_tooltip("Valtmoren跨境工具箱桌面端 · v0.1.1 · UAT");
  EXPECT_EQ(read_text(dir.path() / "tray.txt"),
            "tooltip=Valtmoren跨境工具箱桌面端 · v0.1.1 · UAT\nitem=show 打开窗口\nitem=quit 退出\n");
  ::_wputenv_s(L"ZARN_TRAY_TEST_DIR", L"");
}

}  // namespace
