// The command through the router over HeadlessShell, with the program's own
// services: discovery finds the probe program under Edge's command name on
// PATH, and the start is the real detached one.
#include <gtest/gtest.h>

#include <shopdesk/build_settings.hpp>

#include "cloud/cloud.hpp"
#include "launch/browser_launch.hpp"
#include "probe.hpp"
#include "profiles/browser_profiles.hpp"
#include "shell_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using zarn::testing::error_text;

// Runs the command with a PATH that holds one folder, where the probe program lies under the name
// microsoft-edge. No browser installed on the machine can therefore be discovered or started by
// accident. Each test begins signed out and calls sign_in when it needs an account.
class OpenProfileCommandTest : public zarn::testing::ShellTest {
 protected:
  void SetUp() override {
    // getenv returns a pointer into the environment that a later change may invalidate, so the
    // value is copied before PATH is replaced. An unset PATH is kept as nullopt, distinct from an
    // empty one.
    const char* old_path = std::getenv("PATH");
    saved_path_ = old_path ? std::optional<std::string>(old_path) : std::nullopt;
    const auto bin = home_.root() / "bin";
    fs::create_directories(bin);
    fs::copy_file(launch_test::probe_program, bin / "microsoft-edge");
    test_support::set_env("PATH", bin.string());
    // The probe exits with 2 when it has no record path, so the path is set before anything can
    // start it.
    launch_test::record_probe_into(home_.root() / "probe.txt");
    start();
    ASSERT_TRUE(app_->setup().has_value()) << app_->setup().error();
  }
  void TearDown() override { test_support::set_env("PATH", saved_path_); }

  // Writes a session straight into the locked login state, with a check deadline 600 seconds
  // ahead, so no log-in request is needed. A failed assertion leaves this helper but not the
  // calling test.
  void sign_in() {
    const auto* cloud = app_->app().state<zarn::cloud::Cloud>();
    ASSERT_NE(cloud, nullptr);
    auto login = cloud->login_state->lock();
    ASSERT_TRUE(login);
    **login = zarn::cloud::LoginSession{.account_id = "42",
                                        .account_label = "*******1234",
                                        .base_url = "https://api.valtmoren.example/api/multistore_api",
                                        .token = "t",
                                        .user_base_url = "https://api.valtmoren.example/user",
                                        .check_deadline = *zarn::cloud::unix_now() + 600};
  }

  zarn::shell::HttpReply open(const std::string& body) { return app_->command("main", "open_browser_profile", body); }

  std::optional<std::string> saved_path_;
};

TEST_F(OpenProfileCommandTest, ArgumentsAreCheckedBeforeAnythingElse) {
  // Nobody is signed in here, so the sign-in text as an answer would mean the arguments were read
  // too late. 9223372036854775808 is 2^63, one more than a signed 64-bit id can hold.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":7,"intent":"Login"})", "intent"},
      {R"({"id":7,"intent":5})", "intent"},
      {R"({"id":"7"})", "id"},
      {R"({"id":7.5})", "id"},
      {R"({"id":9223372036854775808})", "id"},
      {R"({})", "id"},
  };
  for (const auto& [body, key] : cases) {
    const auto text = error_text(open(body));
    EXPECT_NE(text.find("open_browser_profile"), std::string::npos) << body << ": " << text;
    EXPECT_NE(text.find(key), std::string::npos) << body << ": " << text;
    EXPECT_NE(text, "请先登录Valtmoren跨境工具箱。") << body;
  }
}

TEST_F(OpenProfileCommandTest, OwnerAndGateComeBeforeTheLaunch) {
  // Refused without package management, signed out and for no profile.
  if (!shopdesk::build::package_management) {
    // This refusal comes while signed out, so the package check precedes the sign-in check.
    EXPECT_EQ(error_text(open(R"({"id":7,"intent":"extensions"})")), "插件包管理仅用于 UAT 联调。");
  }
  EXPECT_EQ(error_text(open(R"({"id":7})")), "请先登录Valtmoren跨境工具箱。");
  sign_in();
  // A null intent counts as none given, and the call gets as far as looking up profile 7, which
  // was never saved.
  EXPECT_EQ(error_text(open(R"({"id":7,"intent":null})")), "此浏览器配置已删除。");
  const auto* profiles = app_->app().state<zarn::app::BrowserProfiles>();
  ASSERT_NE(profiles, nullptr);
  // The slot stays held until the test ends. Profile 7 still does not exist, so the busy answer
  // shows that the gate is tried before the profile is looked up.
  auto slot = zarn::app::try_take_slot(profiles->gate);
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(error_text(open(R"({"id":7})")), "操作繁忙，请稍后重试。");
}

TEST_F(OpenProfileCommandTest, ASavedProfileOpensTheDiscoveredBrowserOnTheSetupPage) {
  sign_in();
  const auto saved = app_->command("main", "save_browser_profile",
                                   R"({"input":{"browser":"edge","account":"13800138000","password":"pw-1"}})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The save command answers with the bare row id as JSON, which also names the profile's folder
  // below.
  const auto id = zarn::shell::Json::parse(saved.body).get<std::int64_t>();
  const auto reply = open(R"({"id":)" + std::to_string(id) + "}");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "\"setup\"");

  // The start is detached and returns before the probe has run, so the test waits for the record.
  // The probe renames a finished partial file into place, so a record that exists is complete.
  const auto probe = launch_test::wait_for_probe(home_.root() / "probe.txt");
  ASSERT_TRUE(probe.has_value());
  ASSERT_EQ(probe->args.size(), 3u);
  const auto folder = data_dir() / "browser-profiles" / std::to_string(id) / "1";
  EXPECT_EQ(probe->args[0], "--user-data-dir=" + folder.string());
  EXPECT_EQ(probe->args[1], "--profile-directory=Default");
  EXPECT_TRUE(probe->args[2].starts_with("file://") && probe->args[2].ends_with("valtmoren-extension-setup.html#edge"))
      << probe->args[2];
  // Only the standard streams may reach the browser; a further number would be a descriptor leaked
  // from this process.
  EXPECT_EQ(probe->fds, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(fs::is_regular_file(folder / "NativeMessagingHosts" / "com.zarn.shopdesk.json"));
  EXPECT_NE(log_text("").find("browser=edge intent=Open mode=Setup"), std::string::npos);
}

}  // namespace
