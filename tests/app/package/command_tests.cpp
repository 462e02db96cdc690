// The package commands through the router, signed in against the fake
// cloud, which also serves the archives as the download host. Which half
// runs depends on the build: the refusals need a default build, the rest a
// build with ZARN_PACKAGE_MANAGEMENT=ON.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "command_fixture.hpp"
#include "package_fixture.hpp"
#include "shopdesk/build_settings.hpp"

namespace {

using namespace package_test;
using zarn::testing::error_text;
using Ordered = nlohmann::ordered_json;

// Compared as a whole string, so it also tells this refusal apart from the login refusal, which
// comes first when nobody is signed in.
constexpr std::string_view refusal = "插件包管理仅用于 UAT 联调。";
constexpr std::string_view package_version_path = "/api/tool_api/data/getLatestPluginVersion";

// Names both the route scripted on the fake and the route looked up in its requests, so the two
// cannot drift apart. Version 1.4.0 gives a path ending in `v1.4.0.zip`.
std::string download_path(std::string_view version) {
  return fmt::format("/qtrp-plugin/Temu全托-Valtmoren跨境工具箱-无需解压-测试包v{}.zip", version);
}

// Adds to the signed-in cloud fixture a private temporary folder, a download origin pointing at
// the fake, and helpers that script one import: recommend names the version, serve supplies its
// archive, update asks for it.
class PackageCommands : public cloud_test::CloudCommands {
 protected:
  // The folder and both environment variables are in place before the base SetUp runs, so whatever
  // it starts sees them.
  void SetUp() override {
    fs::create_directories(tmp.path() / "tmp");
    // Temporary archives go to a folder of their own, which expect_no_leftovers can then require
    // to be empty.
    tmpdir_.emplace("TMPDIR", (tmp.path() / "tmp").string());
    ::setenv("SHOPDESK_TEST_DOWNLOAD_ORIGIN", fake.origin().c_str(), 1);
    CloudCommands::SetUp();
  }
  // Mirrors SetUp in reverse: the base is taken down while the variables are still set.
  void TearDown() override {
    CloudCommands::TearDown();
    ::unsetenv("SHOPDESK_TEST_DOWNLOAD_ORIGIN");
    // Ends the TMPDIR override explicitly, before the folder it names goes away with the fixture.
    tmpdir_.reset();
  }

  // The installed package lives in `current` and the one it replaced in `previous`, both under the
  // data folder.
  fs::path package() const { return data_dir() / "temu-extension-package"; }
  fs::path current() const { return package() / "current"; }
  fs::path previous() const { return package() / "previous"; }

  // The version sits under `data.temu` in the reply. One call can answer many requests: the
  // failed-import test calls this once for its eight updates.
  void recommend(std::string_view version) {
    fake.script("POST", std::string(package_version_path), fake_cloud::json({{"code", 0}, {"data", {{"temu", version}}}}));
  }
  // Serves an archive of these entries as the package of that version.
  void serve(std::string_view version, const std::vector<Entry>& entries,
             const std::vector<std::pair<std::string, std::string>>& renames = {}) {
    // Lies outside the TMPDIR folder, so it is not mistaken for a leftover. It is read into the
    // reply at once, so the next call may overwrite it.
    const auto file = tmp.path() / "served.zip";
    write_zip(file, entries, renames);
    auto reply = fake_cloud::reply(200, read_text(file));
    reply.content_type = "application/zip";
    fake.script("GET", download_path(version), reply);
  }
  // The `ext/` folder is dropped on installation: `ext/js/a.js` ends up as `current/js/a.js`.
  std::vector<Entry> good_package(std::string_view version) const {
    return {{"ext/", ""}, {"ext/manifest.json", manifest_text(version)}, {"ext/js/a.js", "console.log(1)"}};
  }
  // The version passed here is what the caller believes is recommended; it has to match the one
  // given to recommend for an import to go ahead.
  zarn::shell::HttpReply update(std::string_view version = "1.4.0") {
    return command("update_extension_package", {{"browser", "chrome"}, {"version", version}});
  }
  // Nothing of an import is left: no staging folder, no temporary archive.
  void expect_no_leftovers() {
    // `current` and `previous` may legitimately be here, so only names with the staging prefix
    // count as leftovers.
    for (const auto& name : names_in(package())) EXPECT_FALSE(name.starts_with(".tmp")) << name;
    EXPECT_EQ(names_in(tmp.path() / "tmp"), std::vector<std::string>{});
  }

  TempFolder tmp;

 private:
  std::optional<test_support::ScopedEnv> tmpdir_;
};

// These are macros because GTEST_SKIP returns from the function it stands in; inside a helper
// function it would leave only the helper and the test would carry on.
#define REQUIRE_PACKAGE_MANAGEMENT() \
  if (!shopdesk::build::package_management) GTEST_SKIP() << "needs a build with ZARN_PACKAGE_MANAGEMENT=ON"
#define REQUIRE_DEFAULT_BUILD() \
  if (shopdesk::build::package_management) GTEST_SKIP() << "needs a build without package management"

TEST_F(PackageCommands, ADefaultBuildRefusesEveryPackageCommand) {
  REQUIRE_DEFAULT_BUILD();
  // Nobody is signed in yet, so the login text wins over the build's refusal.
  EXPECT_EQ(error_text(update()), "请先登录Valtmoren跨境工具箱。") << "the login is checked first";
  sign_in();
  // With a reply scripted, a request that did go out would be answered and would show in the
  // journal checked below.
  recommend("1.4.0");
  // The arguments are well formed throughout, so decoding passes and the refusal is what answers.
  const std::vector<std::pair<std::string, Ordered>> calls = {
      {"update_extension_package", {{"browser", "chrome"}, {"version", "1.4.0"}}},
      {"extension_package_info", Ordered::object()},
      {"extension_package_profiles", Ordered::object()},
      {"extension_package_latest_version", {{"browser", "edge"}}},
      {"open_extension_package", Ordered::object()},
      {"open_browser_profile", {{"id", 1}, {"intent", "extensions"}}},
  };
  for (const auto& [name, args] : calls) {
    const auto reply = command(name, args);
    EXPECT_EQ(reply.status, 400) << name;
    EXPECT_EQ(error_text(reply), refusal) << name;
  }
  EXPECT_TRUE(fake.journal().empty()) << "no request is sent";
  EXPECT_FALSE(fs::exists(package()));
}

// Has no build guard: decoding fails before the build setting matters, so the result is the same
// in both builds. Signing in first keeps the login refusal out of the way.
TEST_F(PackageCommands, InputsAreDecodedBeforeAnything) {
  sign_in();
  EXPECT_EQ(command("update_extension_package", {{"browser", "chrome"}}).status, 400);
  EXPECT_NE(error_text(command("update_extension_package", {{"browser", "chrome"}})).find("version"),
            std::string::npos);
  EXPECT_NE(error_text(command("update_extension_package", {{"browser", "firefox"}, {"version", "1.4.0"}}))
                .find("browser"),
            std::string::npos);
  EXPECT_NE(error_text(command("extension_package_latest_version", Ordered::object())).find("browser"),
            std::string::npos);
}

TEST_F(PackageCommands, AnUpdateInstallsTheRecommendedPackageAndKeepsTheOldOne) {
  REQUIRE_PACKAGE_MANAGEMENT();
  sign_in();
  const auto fresh = command("extension_package_info");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  // Bodies are compared as text, so key order counts; ordered_json keeps `directory` before
  // `version`. Before any install the version is null, but the directory is already reported.
  EXPECT_EQ(fresh.body, Ordered({{"directory", current().string()}, {"version", nullptr}}).dump());

  recommend("1.4.0");
  const auto latest = command("extension_package_latest_version", {{"browser", "chrome"}});
  EXPECT_EQ(latest.body, "\"1.4.0\"") << "a bare string";

  serve("1.4.0", good_package("1.4.0"));
  const auto first = update();
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, Ordered({{"directory", current().string()}, {"version", "1.4.0"}}).dump());
  EXPECT_EQ(read_text(current() / "js" / "a.js"), "console.log(1)");
  EXPECT_EQ(manifest_text("1.4.0"), read_text(current() / "manifest.json"));
  // A first install has nothing to keep, so no `previous` folder may appear.
  EXPECT_FALSE(fs::exists(previous()));
  expect_no_leftovers();
  // The prefix stops before the waiting time because that number varies from run to run.
  EXPECT_EQ(log.starting("event=extension_package_imported version=1.4.0 destination=managed_directory "
                         "dispatch_wait_ms=")
                .size(),
            1u);

  recommend("1.5.0");
  serve("1.5.0", good_package("1.5.0"));
  const auto second = update("1.5.0");
  ASSERT_EQ(second.status, 200) << second.body;
  // The second update moves 1.4.0 to `previous` and puts 1.5.0 in `current`.
  EXPECT_EQ(read_text(previous() / "manifest.json"), manifest_text("1.4.0"));
  EXPECT_EQ(read_text(current() / "manifest.json"), manifest_text("1.5.0"));
  EXPECT_EQ(command("extension_package_info").body,
            Ordered({{"directory", current().string()}, {"version", "1.5.0"}}).dump());
  expect_no_leftovers();
}

TEST_F(PackageCommands, AFailedImportLeavesCurrentAsItWas) {
  REQUIRE_PACKAGE_MANAGEMENT();
  sign_in();
  recommend("1.4.0");
  serve("1.4.0", good_package("1.4.0"));
  ASSERT_EQ(update().status, 200);
  // The baseline that every failing case below must leave unchanged.
  const auto installed = read_text(current() / "manifest.json");

  struct Case {
    const char* label;
    std::vector<Entry> entries;
    std::vector<std::pair<std::string, std::string>> renames;
    std::string_view text;
  };
  const auto manifest = manifest_text("1.4.0");
  // The third member renames entries after the archive is written, which is how `ext/b.js` becomes
  // a second `ext/a.js`. In the version row, "1.4" differs from the recommended "1.4.0" because
  // the two are compared as text.
  const std::vector<Case> cases = {
      {"unsafe path", {{"ext/manifest.json", manifest}, {"../x", "x"}}, {}, "插件 ZIP 含有不安全的文件路径。"},
      {"two manifests", {{"a/manifest.json", manifest}, {"b/manifest.json", manifest}}, {},
       "插件 ZIP 包含多个扩展目录。"},
      {"one name twice", {{"ext/manifest.json", manifest}, {"ext/a.js", "1"}, {"ext/b.js", "2"}},
       {{"ext/b.js", "ext/a.js"}}, "插件 ZIP 文件名重复或无法写入。"},
      {"version 1.4", {{"ext/manifest.json", manifest_text("1.4")}}, {},
       "下载包中的插件版本与推荐版本不一致，已保留现有插件。"},
      {"no native messaging", {{"ext/manifest.json", manifest_text("1.4.0", managed_key, {"storage"})}}, {},
       "下载包缺少桌面连接权限，已保留现有插件。"},
  };
  for (const auto& c : cases) {
    // The version asked for is already installed, yet the archive is still downloaded and checked;
    // otherwise no case would reach its error.
    serve("1.4.0", c.entries, c.renames);
    EXPECT_EQ(error_text(update()), c.text) << c.label;
    EXPECT_EQ(read_text(current() / "manifest.json"), installed) << c.label;
    EXPECT_FALSE(fs::exists(previous())) << c.label;
    expect_no_leftovers();
  }

  auto redirect = fake_cloud::html(302);
  // The redirect leads to an archive whose manifest says 1.4.0, so following it would install
  // successfully and the expected error would not appear.
  redirect.headers.emplace_back("Location", download_path("1.3.0"));
  fake.script("GET", download_path("1.4.0"), redirect);
  serve("1.3.0", good_package("1.4.0"));
  EXPECT_EQ(error_text(update()), "暂时无法下载推荐的测试插件包，请稍后重试。");
  EXPECT_TRUE(fake.requests_to(download_path("1.3.0")).empty()) << "the redirect is not followed";
  fake.script("GET", download_path("1.4.0"), fake_cloud::html(404));
  EXPECT_EQ(error_text(update()), "暂时无法下载推荐的测试插件包，请稍后重试。");
  EXPECT_EQ(read_text(current() / "manifest.json"), installed);
  expect_no_leftovers();
}

TEST_F(PackageCommands, AChangedRecommendationDownloadsNothing) {
  REQUIRE_PACKAGE_MANAGEMENT();
  sign_in();
  recommend("1.4.0");
  EXPECT_EQ(error_text(update("1.3.0")), "推荐版本已变更，请重新获取版本后再更新。");
  EXPECT_TRUE(fake.requests_to(download_path("1.4.0")).empty());
  // "1.4" equals the recommendation, so this refusal is about the form of the version and not
  // about a mismatch.
  recommend("1.4");
  EXPECT_EQ(error_text(update("1.4")), "TEMU 全托插件版本无效，请稍后重试。");
}

TEST_F(PackageCommands, ARunningManagedBrowserBlocksTheUpdate) {
  REQUIRE_PACKAGE_MANAGEMENT();
  sign_in();
  recommend("1.4.0");
  serve("1.4.0", good_package("1.4.0"));
  // The folder has to exist, because a process naming a profile folder that is gone does not block
  // an update.
  const auto profile = data_dir() / "browser-profiles" / "3" / "1";
  fs::create_directories(profile);
  std::optional<ProcessWithArgument> browser;
  browser.emplace("--user-data-dir=" + profile.string());
  const auto reply = update();
  // The answer is already in hand, so the process can be ended before the checks.
  browser.reset();
  EXPECT_EQ(error_text(reply), "请先退出客户端管理的浏览器，再更新插件包。");
  EXPECT_TRUE(fake.requests_to(download_path("1.4.0")).empty()) << "checked before the download";
  EXPECT_FALSE(fs::exists(current()));
}

TEST_F(PackageCommands, TheStoreIsCheckedAndRecoveredBeforeEachUse) {
  REQUIRE_PACKAGE_MANAGEMENT();
  sign_in();
  // Only `previous` exists, as if a switch had stopped halfway. Even the read-only info command
  // moves it back to `current` before answering.
  write_package(previous(), "1.3.0");
  const auto recovered = command("extension_package_info");
  EXPECT_EQ(recovered.body, Ordered({{"directory", current().string()}, {"version", "1.3.0"}}).dump());
  EXPECT_FALSE(fs::exists(previous()));

  // The link's target is a complete, valid package, so the link itself is the only thing left to
  // refuse.
  fs::rename(current(), tmp.path() / "moved");
  fs::create_directory_symlink(tmp.path() / "moved", current());
  EXPECT_EQ(error_text(command("extension_package_info")), "插件目录含有重解析点，无法安全更新。");
  recommend("1.4.0");
  serve("1.4.0", good_package("1.4.0"));
  EXPECT_EQ(error_text(update()), "插件目录含有重解析点，无法安全更新。");
  EXPECT_TRUE(fs::is_symlink(current()));
  // The refused update neither replaced the link nor wrote through it into the folder behind it.
  EXPECT_EQ(read_text(tmp.path() / "moved" / "manifest.json"), manifest_text("1.3.0"));
  expect_no_leftovers();
}

TEST_F(PackageCommands, TheProfileListingNamesWhereEachProfileLoadsTheExtension) {
  REQUIRE_PACKAGE_MANAGEMENT();
  EXPECT_EQ(error_text(command("extension_package_profiles")), "请先登录Valtmoren跨境工具箱。");
  sign_in();
  EXPECT_EQ(command("extension_package_profiles").body, "[]");
  // Two profiles are saved but only the Chrome one may be listed.
  for (const char* browser : {"chrome", "browser360"}) {
    const auto saved = command("save_browser_profile",
                               {{"input", {{"browser", browser}, {"account", "13800138000"}, {"password", "pw-1"}}}});
    ASSERT_EQ(saved.status, 200) << saved.body;
  }
  const auto listed = Ordered::parse(command("extension_package_profiles").body);
  ASSERT_EQ(listed.size(), 1u) << "Chrome and Edge profiles only: " << listed.dump();
  EXPECT_EQ(listed[0]["browser"], "chrome");
  EXPECT_EQ(listed[0]["source"], "missing");
  // Without an extension directory the key is left out altogether rather than written as null.
  EXPECT_FALSE(listed[0].contains("directoryVersion"));
}

}  // namespace
