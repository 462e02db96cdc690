// The commands through the real router over HeadlessShell, with the service
// origin on the fake cloud: what the command tests of the cloud share.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "cloud_fixture.hpp"
#include "shell_fixture.hpp"

namespace cloud_test {

class CloudCommands : public zarn::testing::ShellTest {
 protected:
  using Ordered = nlohmann::ordered_json;

  void SetUp() override {
    test_support::set_env("SHOPDESK_TEST_SERVICE_ORIGIN", fake.origin().c_str());
    start();
    ASSERT_TRUE(app_->setup()) << app_->setup().error();
  }
  void TearDown() override { test_support::set_env("SHOPDESK_TEST_SERVICE_ORIGIN", std::nullopt); }

  zarn::shell::HttpReply command(std::string_view name, const Ordered& args = Ordered::object()) {
    return app_->command("main", name, args.dump());
  }
  std::string account_error(std::string_view action, const Ordered& input) {
    return zarn::testing::error_text(
        command("desktop_account_action", {{"environment", "production"}, {"action", action}, {"input", input}}));
  }
  // Account 42 signed in through the command; the fake's journal is empty again.
  void sign_in() {
    fake.script("POST", "/api/tool_api/user/login", fake_cloud::json({{"code", 0}, {"data", {{"token", "tok-1"}}}}));
    fake.script("GET", "/api/tool_api/user/getUserInfo", fake_cloud::json({{"code", 0}, {"data", {{"userId", "42"}}}}));
    ASSERT_EQ(command("desktop_login", {{"environment", "production"}, {"phone", "13800005678"}, {"password", "pw"}}).status,
              200);
    fake.reset();
  }

  fake_cloud::FakeCloud fake;
  LogCapture log;
};

}  // namespace cloud_test
