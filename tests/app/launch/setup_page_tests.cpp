/*
 * Checks the browser extension setup page from its parts to the file on disk. The Base64 encoder
 * is tested first because the page test uses it to build the picture data it looks for. The last
 * two tests write the page into a folder and check the returned file address, or the error text
 * when writing fails.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "launch/extension_setup_page.hpp"
#include "platform/base64.hpp"
#include "platform/path_text.hpp"
#include "shopdesk/build_settings.hpp"
#include "temp_state.hpp"

namespace {

namespace fs = std::filesystem;
using platform::base64_encode;

// Views the text without copying it, so the text must outlive the span.
std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

TEST(SetupPage, Base64IsStandardWithPadding) {
  // The lengths cover both paddings and none. The last row reaches the two symbols: bytes fb ff
  // split into 62, 63 and 60, giving "+/8" and one "=".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, encoded] : cases) EXPECT_EQ(base64_encode(bytes_of(plain)), encoded) << plain;
}

// Lossy WebP: "RIFF" size "WEBP" "VP8 " and the frame's 14-bit dimensions.
std::pair<int, int> webp_size(std::span<const unsigned char> picture) {
  // Byte 29 is the last one read below, hence the minimum of 30. The zero size matches no expected
  // picture, so a wrong format fails the test.
  if (picture.size() < 30 || std::string_view(reinterpret_cast<const char*>(picture.data()) + 8, 8) != "WEBPVP8 ")
    return {0, 0};
  // Low byte first: 1c 02 gives 0x21c, which is 540. The mask drops the two scaling bits above the
  // 14-bit size.
  return {(picture[26] | picture[27] << 8) & 0x3fff, (picture[28] | picture[29] << 8) & 0x3fff};
}

TEST(SetupPage, PageCarriesBothPicturesAndNoPlaceholder) {
  namespace assets = zarn::app::setup_page_assets;
  EXPECT_EQ(webp_size(assets::extensions_step), std::make_pair(540, 351));
  EXPECT_EQ(webp_size(assets::install_step), std::make_pair(540, 279));
  const auto page = zarn::app::extension_setup_page();
  // Standard Base64 has no underscore, so picture data cannot cause a false match.
  EXPECT_EQ(page.find("__"), std::string::npos);
  for (const auto& needle :
       {"data:image/webp;base64," + base64_encode(assets::extensions_step) + "\"",
        "data:image/webp;base64," + base64_encode(assets::install_step) + "\"",
        std::string("<title>Valtmoren插件安装教程</title>"),
        std::string("content=\"default-src 'none'; img-src data:; style-src 'unsafe-inline'; script-src "
                    "'unsafe-inline'\""),
        "href=\"" + std::string(shopdesk::build::seller_centre_url) + "\"", std::string("edge://extensions/"),
        std::string("chrome://extensions/")})
    EXPECT_NE(page.find(needle), std::string::npos) << needle;
}

// The file address of the test's own folder, whose names need no encoding:
// on Windows after a third slash, with the drive and "/" between the names.
std::string folder_address(const fs::path& folder) {
#ifdef _WIN32
  return "file:///" + folder.generic_string();
#else
  return "file://" + folder.string();
#endif
}

TEST(SetupPage, WrittenIntoTheFolderAndOpenedByItsFileAddress) {
  test_support::TempHome home;
  const auto folder = home.root() / platform::path_from_utf8("配置 1") / "2";
  fs::create_directories(folder);
  // The write must replace this text completely, or the comparison at the end fails.
  std::ofstream(folder / "valtmoren-extension-setup.html") << "an older page";
  // Both browsers share one file; only the fragment after the address differs.
  for (const auto& [kind, fragment] : {std::pair{model::Browser::Edge, "#edge"}, {model::Browser::Chrome, "#chrome"}}) {
    auto address = zarn::app::write_extension_setup_page(folder, kind);
    ASSERT_TRUE(address.has_value()) << address.error();
    EXPECT_EQ(*address, folder_address(home.root()) + "/%E9%85%8D%E7%BD%AE%201/2/valtmoren-extension-setup.html" +
                            fragment);
  }
  std::ifstream in(folder / "valtmoren-extension-setup.html");
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, zarn::app::extension_setup_page());
}

TEST(SetupPage, AFolderThatCannotTakeThePageAnswersTheWriteText) {
  test_support::TempHome home;
  // A folder sits where the page file belongs, so the file cannot be opened for writing.
  fs::create_directories(home.root() / "taken" / "valtmoren-extension-setup.html");
  for (const auto& folder : {home.root() / "missing", home.root() / "taken"}) {
    auto address = zarn::app::write_extension_setup_page(folder, model::Browser::Chrome);
    ASSERT_FALSE(address.has_value()) << folder;
    EXPECT_EQ(address.error(), "无法创建浏览器插件安装引导。");
  }
}

}  // namespace
