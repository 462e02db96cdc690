// The device-link, plug-in query and probe commands through the real router
// over HeadlessShell: the sign-in, the pairing and the shops as the web UI
// reaches them, and the checks the commands make before any gate.
#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace {

using zarn::testing::error_text;
using Ordered = nlohmann::ordered_json;

const std::string device_path = "/api/multistore_api/v1/temu-multistore";

// Wraps the data in the code 0 reply that the commands take as success.
fake_cloud::Reply envelope(Ordered data) { return fake_cloud::json({{"code", 0}, {"data", std::move(data)}}); }

using LinkCommands = cloud_test::CloudCommands;

// The steps build on each other: the refusals need a signed-out start, pairing needs the login,
// and the last status needs the device that pairing authorised.
TEST_F(LinkCommands, SignInPairAndListShopsAsTheUiDoes) {
  // The body is compared as text, so the order of the keys and the empty defaults are part of what
  // the web UI is promised.
  EXPECT_EQ(command("cloud_status").body,
            R"({"baseUrl":"","status":"disconnected","message":"请先登录工具箱。","shops":[],"targets":[],)"
            R"("sessionProfiles":{},"allowedShopCount":0,"configuredShopCount":0})");
  EXPECT_EQ(error_text(command("cloud_connect")), "请先登录Valtmoren跨境工具箱。");
  EXPECT_EQ(error_text(command("cloud_account_shops")), "请先登录工具箱。");
  // The refusals above are decided locally: nothing has reached the fake cloud.
  EXPECT_TRUE(fake.journal().empty());

  sign_in();
  const std::string base = fake.origin() + "/api/multistore_api";
  EXPECT_EQ(Ordered::parse(command("cloud_status").body)["message"], "请使用当前工具箱账号授权设备。");

  // Pairing takes two posts: the first yields a pairing code, the second exchanges it for the
  // device token. The shops are then read with the device authorised.
  fake.script("POST", device_path + "/pairings", envelope({{"pairingCode", std::string(43, 'p')}}));
  fake.script("POST", device_path + "/pairings/exchange",
              envelope({{"deviceToken", std::string(43, 'd')}, {"deviceId", "7f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c88"}}));
  // The scripted shop lists platform first, while the command answers mallId, name, platform: the
  // reply is rebuilt in the command's own order, not passed through. The expiry doesn't appear in
  // the answer, and it lies too far ahead for a renewal to be due.
  fake.script("GET", device_path + "/shops",
              envelope({{"shops", Ordered::array({{{"platform", 1}, {"mallId", "m1"}, {"name", "一号店"}}})},
                        {"allowedShopCount", 3},
                        {"configuredShopCount", 1},
                        {"expiresAt", 4'000'000'000}}));
  const auto connected = command("cloud_connect");
  ASSERT_EQ(connected.status, 200) << connected.body;
  EXPECT_EQ(connected.body, R"({"baseUrl":")" + base +
                                R"(","status":"connected","message":"设备已授权，店铺列表已更新。",)"
                                R"("shops":[{"mallId":"m1","name":"一号店","platform":1}],"targets":[],)"
                                R"("sessionProfiles":{},"allowedShopCount":3,"configuredShopCount":1})");
  // The status afterwards has to equal the connect answer byte for byte, including its message.
  EXPECT_EQ(command("cloud_status").body, connected.body);

  // The account's shops come from another path than the device's. The differing ids, a1 here and
  // m1 above, show which list was returned.
  fake.script("GET", device_path + "/account/shops",
              envelope(Ordered::array({{{"platform", 1}, {"mallId", "a1"}, {"name", "账号店"}}})));
  const auto shops = command("cloud_account_shops");
  ASSERT_EQ(shops.status, 200) << shops.body;
  EXPECT_EQ(Ordered::parse(shops.body).at(0)["mallId"], "a1");

  EXPECT_EQ(command("cloud_disconnect").body, "null");
  EXPECT_EQ(Ordered::parse(command("cloud_status").body)["status"], "disconnected");
}

// Each case expects the text of the first check that fails, so the two tables also fix the order
// of the checks.
TEST_F(LinkCommands, QueryCommandsCheckTheirArgumentsAndTheOwnerFirst) {
  struct Case {
    const char* name;
    const char* command;
    Ordered args;
    std::string_view text;
  };
  // An unsupported action is refused even while signed out, so the action is checked before the
  // login. The same command with a supported action gets as far as the login check.
  const Case signed_out[] = {
      {"another action", "query_temu_plugin", {{"profileId", "p"}, {"action", "GET_COMPLIANCE_CATEGORIES"}},
       "不支持的插件查询。"},
      {"login check", "query_temu_plugin", {{"profileId", "p"}, {"action", "CHECK_TEMU_LOGIN"}},
       "请先登录Valtmoren跨境工具箱。"},
      {"filter config", "query_compliance_filter_config",
       {{"expectedAccount", "42"}, {"profileId", "p"}, {"mallId", "1"}}, "请先登录Valtmoren跨境工具箱。"},
      {"probe", "probe_plugin",
       {{"session", {{"accountId", "42"}, {"accountLabel", "L"}, {"subjectId", "s"}, {"shopId", "1"}}}},
       "请先登录Valtmoren跨境工具箱。"},
  };
  for (const auto& c : signed_out) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(command(c.command, c.args)), c.text);
  }

  sign_in();
  // Account 42 is now signed in. The first case differs from it only by a trailing space, so
  // accounts are compared exactly, without trimming. An empty mallId is reported only once the
  // account matches, and a probe for account 42 passes the account check and stops at the missing
  // idle plug-in.
  const Case signed_in[] = {
      {"account differs by case", "query_compliance_filter_config",
       {{"expectedAccount", "42 "}, {"profileId", "p"}, {"mallId", "1"}}, "工具箱账号已变更，请重新打开执行范围。"},
      {"categories of another account", "query_temu_categories",
       {{"expectedAccount", "7"}, {"query", {{"parentCatId", 0}, {"profileId", "p"}, {"mallId", "1"}}}},
       "工具箱账号已变更，请重新打开执行范围。"},
      {"categories without a shop", "query_temu_categories",
       {{"expectedAccount", "42"}, {"query", {{"parentCatId", 0}, {"profileId", "p"}, {"mallId", ""}}}},
       "请选择查询类目的店铺。"},
      {"profile of nobody", "query_temu_plugin", {{"profileId", "p"}, {"action", "GET_TEMU_SHOPS"}},
       "当前工具箱账号下没有这项浏览器配置。"},
      {"probe of another account", "probe_plugin",
       {{"session", {{"accountId", "7"}, {"accountLabel", "L"}, {"subjectId", "s"}, {"shopId", "1"}}}},
       "执行店铺与当前工具箱账号不匹配。"},
      {"probe without an idle port", "probe_plugin",
       {{"session", {{"accountId", "42"}, {"accountLabel", "L"}, {"subjectId", "s"}, {"shopId", "1"}}}},
       "没有唯一且空闲的在线插件，请检查浏览器店铺后重试。"},
  };
  for (const auto& c : signed_in) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(command(c.command, c.args)), c.text);
  }
  // Without shopId the arguments can't be decoded. That gives status 400, and only the name of the
  // argument is looked for, not the whole message.
  const auto missing_shop =
      command("probe_plugin", {{"session", {{"accountId", "42"}, {"accountLabel", "L"}, {"subjectId", "s"}}}});
  EXPECT_EQ(missing_shop.status, 400);
  EXPECT_NE(error_text(missing_shop).find("session"), std::string::npos) << missing_shop.body;
}

TEST_F(LinkCommands, BindingArgumentsAreDecodedBeforeTheGate) {
  sign_in();
  // A string in place of the shops list fails in decoding, so the answer is a 400 and not the
  // gate's text.
  EXPECT_EQ(command("cloud_bind_browser", {{"profileId", nullptr}, {"shops", "x"}}).status, 400);
  // These arguments decode, the empty list included, and the command gets as far as the gate. It
  // refuses because this login has no authorised device yet.
  EXPECT_EQ(error_text(command("cloud_bind_browser", {{"profileId", nullptr},
                                                      {"expectedAccount", "42"},
                                                      {"shops", Ordered::array()}})),
            "当前账号与设备授权不匹配。");
  EXPECT_TRUE(fake.journal().empty());
}

}  // namespace
