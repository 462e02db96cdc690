/*
 * Compares the assets compiled into the program with the files under SHOPDESK_UI_DIST. The first
 * test lists that folder, matches the paths, then unpacks each asset and compares it with the file
 * on disk. The folder is read while the tests run, so it must still hold the build that was
 * embedded. The other two tests read only the embedded data: file names by role, and the form of
 * the script hashes.
 */
#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "shell/embedded_assets.hpp"

namespace {

namespace fs = std::filesystem;
using zarn::shell::EmbeddedAsset;
using zarn::shell::embedded_assets;
using zarn::shell::embedded_script_hashes;

std::string read_dist(const std::string& path) {
  // Binary mode keeps Windows from translating line endings, which would break the byte
  // comparison.
  std::ifstream in(fs::path(SHOPDESK_UI_DIST) / path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string decompress(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  // Goes in as the buffer's capacity and comes back as the bytes written. Data longer than the
  // declared size fails the call, and shorter data fails the size check.
  std::size_t size = out.size();
  const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  EXPECT_EQ(result, BROTLI_DECODER_RESULT_SUCCESS) << asset.path;
  EXPECT_EQ(size, asset.size) << asset.path;
  out.resize(size);
  return out;
}

std::vector<std::string> dist_files() {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(SHOPDESK_UI_DIST)) {
    // Forward slashes on Windows too, as in "assets/index-x.js".
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), SHOPDESK_UI_DIST).generic_string());
  }
  // Directory iteration has no set order.
  std::ranges::sort(files);
  return files;
}

TEST(EmbeddedAssets, HoldsEveryBuiltFileSortedWithItsExactBytes) {
  const auto assets = embedded_assets();
  std::vector<std::string> paths;
  for (const auto& asset : assets) paths.emplace_back(asset.path);
  EXPECT_EQ(paths, dist_files());
  EXPECT_TRUE(std::ranges::is_sorted(paths));
  for (const auto& asset : assets) {
    EXPECT_EQ(decompress(asset), read_dist(std::string(asset.path))) << asset.path;
  }
}

// One file per role, the page and twelve under assets/, named by the build's hashes.
TEST(EmbeddedAssets, HoldsOneFileForEachRoleOfThePage) {
  const char* const roles[] = {
      R"(index\.html)",
      R"(assets/index-[\w-]+\.js)",
      R"(assets/index-[\w-]+\.css)",
      R"(assets/ToolboxWindow-[\w-]+\.js)",
      R"(assets/ToolboxWindow-[\w-]+\.css)",
      R"(assets/login-left-[\w-]+\.png)",
      R"(assets/promotion-center-[\w-]+\.png)",
      R"(assets/prototype-store-[\w-]+\.jpg)",
      R"(assets/wechat-help-[\w-]+\.png)",
      R"(assets/group-platforms-[\w-]+\.png)",
      R"(assets/group-temu-[\w-]+\.png)",
      R"(assets/group-semi-temu-[\w-]+\.png)",
      R"(assets/group-shein-[\w-]+\.png)",
  };
  const auto assets = embedded_assets();
  // With equal counts and one match per pattern, no asset is left without a role, since no name
  // fits two patterns.
  ASSERT_EQ(assets.size(), std::size(roles));
  for (const char* role : roles) {
    const std::regex pattern(role);
    const auto matching = std::ranges::count_if(
        assets, [&](const EmbeddedAsset& asset) { return std::regex_match(std::string(asset.path), pattern); });
    EXPECT_EQ(matching, 1) << role;
  }
}

// Two script hash sources, one per script; which is which the page tests
// check against the served scripts.
TEST(EmbeddedAssets, CarriesOneHashSourcePerScript) {
  const auto hashes = embedded_script_hashes();
  // Stops here on another count, because both elements are indexed below.
  ASSERT_EQ(hashes.size(), 2U);
  // A SHA-256 digest is 32 bytes, so its base64 form is 43 characters and one "=". The single
  // quotes belong to the CSP source.
  const std::regex form(R"('sha256-[A-Za-z0-9+/]{43}=')");
  for (const auto hash : hashes) EXPECT_TRUE(std::regex_match(std::string(hash), form)) << hash;
  EXPECT_NE(hashes[0], hashes[1]);
}

}  // namespace
