// The rules, task photo and WeChat commands through the real router over
// HeadlessShell: argument and raw-body checks, the gate each one takes,
// and what reaches the fake cloud.
#include <gtest/gtest.h>

#include "blocking.hpp"
#include "cloud/cloud.hpp"
#include "cloud/device.hpp"
#include "cloud_fixture.hpp"
#include "desktop_core/secret.hpp"
#include "shell_fixture.hpp"

namespace {

using zarn::testing::error_text;
using Ordered = nlohmann::ordered_json;
using Cloud = zarn::cloud::Cloud;

constexpr std::string_view api = "/api/multistore_api/v1/temu-multistore";
// The full answer expected from a command whose gate has no free slot.
constexpr std::string_view busy = "操作繁忙，请稍后重试。";

// The size counts the eight signature bytes, so it must be at least 8 or resize would cut them
// off. The rest is filler and no real image, which is enough for the upload test because its
// uploads are accepted on these leading bytes.
std::string png_body(std::size_t size) {
  std::string out = "\x89PNG\r\n\x1a\n";
  out.resize(size, 'p');
  return out;
}

// Each test starts with account 42 signed in and a device row for the same account, so a refusal
// comes from what the test itself changes.
class RuleCommands : public zarn::testing::ShellTest {
 protected:
  void SetUp() override {
    // Set ahead of start(), so the shell does not come up before the variable points at the fake.
    test_support::set_env("SHOPDESK_TEST_SERVICE_ORIGIN", fake.origin());
    start();
    ASSERT_TRUE(app_->setup()) << app_->setup().error();
    // The two replies that the login below uses up. The userId of 42 has to agree with the
    // account_id in pair_device and with the expectedAccount the tests pass.
    fake.script("POST", "/api/tool_api/user/login", fake_cloud::json({{"code", 0}, {"data", {{"token", "tok-9"}}}}));
    fake.script("GET", "/api/tool_api/user/getUserInfo", fake_cloud::json({{"code", 0}, {"data", {{"userId", 42}}}}));
    ASSERT_EQ(command("desktop_login", {{"environment", "production"}, {"phone", "13800005678"}, {"password", "pw"}})
                  .status,
              200);
    cloud = app_->app().state<Cloud>();
    ASSERT_NE(cloud, nullptr);
    pair_device();
    // Comes last, so the login requests are out of the journal and the tests can count their own
    // from zero.
    fake.reset();
  }
  // The variable belongs to the whole process and would otherwise carry over into later tests.
  void TearDown() override { test_support::set_env("SHOPDESK_TEST_SERVICE_ORIGIN", std::nullopt); }

  // Writes the pairing straight into the desktop_cloud row instead of going through a pairing
  // request. The token is stored in its DPAPI-protected form, and base_url has to lead to the fake
  // for the rule requests to arrive there.
  void pair_device() {
    auto db = zarn::cloud::ensure_desktop_cloud_row(cloud->store_path);
    ASSERT_TRUE(db.has_value());
    auto blob = desktop_core::protect_with_dpapi("dev-token-1");
    ASSERT_TRUE(blob.has_value());
    auto update = db->prepare("UPDATE desktop_cloud SET base_url=:base, account_id='42', token=:token WHERE id=1");
    ASSERT_TRUE(update.has_value());
    ASSERT_TRUE(update->bind_named({{":base", fake.origin() + "/api/multistore_api"}, {":token", *blob}}));
    ASSERT_TRUE(update->step().has_value());
  }
  zarn::shell::HttpReply command(std::string_view name, const Ordered& args = Ordered::object()) {
    return app_->command("main", name, args.dump());
  }
  // Builds the page request by hand because the body is raw bytes and not JSON arguments. A
  // nullopt account leaves the header out, while "" sends it empty; the test covers both.
  zarn::shell::HttpReply upload(std::string body, std::optional<std::string> account = "42",
                                std::string content_type = "application/octet-stream") {
    auto request = app_->backend().page_request("main", "cmd/cloud_save_task_photo", std::move(body), content_type);
    if (account) request.headers["x-expected-account"] = *account;
    return app_->backend().call(std::move(request));
  }

  fake_cloud::FakeCloud fake;
  // Borrowed from the app's state and null until SetUp has run.
  const Cloud* cloud = nullptr;
};

// The accepted call comes first and leaves one journal entry; the refusals after it must not add
// another.
TEST_F(RuleCommands, RulesReachTheServiceOnlyForTheSignedInAccount) {
  fake.script("GET", std::string(api) + "/tasks", fake_cloud::json({{"code", 0}, {"data", {{"items", {1}}}}}));
  const Ordered logs = {{"kind", "logs"}, {"ruleId", "R"}, {"page", 3}};
  auto reply = command("cloud_rules", {{"expectedAccount", "42"}, {"operation", logs}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"items":[1]})");
  ASSERT_EQ(fake.journal().size(), 1u);
  EXPECT_EQ(fake.journal()[0].path, std::string(api) + "/tasks");
  // The operation names just ruleId and page; the page size of 10 is added on the way to the
  // service.
  EXPECT_EQ(fake.journal()[0].query, "ruleId=R&page=3&size=10");

  // The operation is the one that just passed, so the account alone causes this refusal.
  EXPECT_EQ(error_text(command("cloud_rules", {{"expectedAccount", "43"}, {"operation", logs}})),
            "当前账号与设备授权不匹配，请刷新。");
  // One mistake per entry: an unknown kind, a negative page, a platform that does not fit in a
  // byte (255 is the highest), and a save without its rule.
  const Ordered bad[] = {{{"kind", "log"}, {"ruleId", "R"}, {"page", 3}},
                         {{"kind", "logs"}, {"ruleId", "R"}, {"page", -1}},
                         {{"kind", "list"}, {"platform", 256}},
                         {{"kind", "save"}}};
  for (const auto& operation : bad)
    EXPECT_TRUE(error_text(command("cloud_rules", {{"expectedAccount", "42"}, {"operation", operation}}))
                    .starts_with("invalid args `operation` for command `cloud_rules`"))
        << operation.dump();
  EXPECT_EQ(fake.journal().size(), 1u);
}

// Rules and plans go to the service in the page's own key order, nested
// members included.
TEST_F(RuleCommands, RulesAndPlansAreForwardedInThePageKeyOrder) {
  // The keys are out of alphabetical order on purpose, "zeta" before "name" and "y" before "x", so
  // a step that sorts them would change the text. The null member must survive as well.
  const std::string value = R"({"zeta":1,"name":"r","action":"SYNC","nested":{"b":[{"y":1,"x":2}],"a":null}})";
  struct Case {
    std::string kind;
    std::string member;
    std::string path;
  };
  const Case cases[] = {{"save", "rule", "/rules"}, {"saveReport", "plan", "/rules/report-plans"}};
  for (const auto& c : cases) {
    fake.reset();
    fake.script("POST", std::string(api) + c.path, fake_cloud::json({{"code", 0}, {"data", nullptr}}));
    // The value is spliced in as text, so the body check further down can compare it byte for byte
    // with what arrives.
    const std::string args = R"({"expectedAccount":"42","operation":{"kind":")" + c.kind + R"(",")" + c.member +
                             R"(":)" + value + "}}";
    const auto reply = app_->command("main", "cloud_rules", args);
    ASSERT_EQ(reply.status, 200) << c.kind << ": " << reply.body;
    const auto sent = fake.requests_to(std::string(api) + c.path);
    ASSERT_EQ(sent.size(), 1u) << c.kind;
    EXPECT_EQ(sent[0].body, value) << c.kind;
  }
}

// Uses up the slots of one gate and then runs the operation. If the operation took a different
// gate from the one in its row, it would go through and not answer busy, so the table fixes which
// gate belongs to which kind.
TEST_F(RuleCommands, EachRuleOperationWaitsOnItsOwnGate) {
  // Pointers to members let a row name its gate before the gate is picked from the running Cloud
  // with cloud->*gate.
  const std::pair<Ordered, zarn::app::BlockingGate Cloud::*> cases[] = {
      {{{"kind", "registerExecutionPresence"}}, &Cloud::presence_gate},
      {{{"kind", "clearExecutionPresence"}}, &Cloud::presence_gate},
      {{{"kind", "executionDevice"}}, &Cloud::read_gate},
      {{{"kind", "selectExecutionDevice"}, {"revision", 1}}, &Cloud::write_gate},
      {{{"kind", "list"}, {"platform", 1}}, &Cloud::read_gate},
      {{{"kind", "save"}, {"rule", Ordered::object()}}, &Cloud::write_gate},
      {{{"kind", "listReports"}, {"platform", 1}}, &Cloud::read_gate},
      {{{"kind", "saveReport"}, {"plan", Ordered::object()}}, &Cloud::write_gate},
      {{{"kind", "deleteReport"}, {"id", "p"}, {"version", 1}}, &Cloud::write_gate},
      {{{"kind", "toggleReport"}, {"enabled", true}, {"id", "p"}, {"version", 1}}, &Cloud::write_gate},
      {{{"kind", "reportLogs"}, {"planId", "p"}, {"page", 1}}, &Cloud::read_gate},
      {{{"kind", "toggle"}, {"enabled", true}, {"id", "r"}, {"version", 1}}, &Cloud::write_gate},
      {{{"kind", "delete"}, {"id", "r"}, {"version", 1}}, &Cloud::write_gate},
      {{{"kind", "logs"}, {"ruleId", "r"}, {"page", 1}}, &Cloud::read_gate},
  };
  for (const auto& [operation, gate] : cases) {
    // Keeps the slots taken until the command has answered; letting go of one earlier would open
    // the gate again.
    std::vector<zarn::app::GateSlot> held;
    while (auto slot = zarn::app::try_take_slot(cloud->*gate)) held.push_back(std::move(*slot));
    EXPECT_EQ(error_text(command("cloud_rules", {{"expectedAccount", "42"}, {"operation", operation}})), busy)
        << operation.dump();
  }
  // A busy answer has to come before any request is sent.
  EXPECT_TRUE(fake.journal().empty());
}

// Goes through the upload checks with one bad input at a time, then stores a photo of the largest
// size and reads it back through the preview.
TEST_F(RuleCommands, PhotoUploadsAreRawBytesWithTheAccountHeader) {
  EXPECT_EQ(error_text(upload("{}", "42", "application/json")), "实拍图请求需发送图片字节。");
  // One byte over the limit of 700 * 1024 = 716800, and without an account header as well. The
  // size message shows which of the two is checked first.
  EXPECT_EQ(error_text(upload(png_body(716'801), std::nullopt)), "实拍图最多 700 KiB。") << "size before header";
  const std::string missing = "实拍图请求缺少有效的工具箱账号。";
  EXPECT_EQ(error_text(upload(png_body(20), std::nullopt)), missing);
  EXPECT_EQ(error_text(upload(png_body(20), "")), missing);
  // A control character in the header, and non-ASCII text in the next case, get the same answer as
  // no header at all.
  EXPECT_EQ(error_text(upload(png_body(20), "4\x7f")), missing);
  EXPECT_EQ(error_text(upload(png_body(20), "账号")), missing);
  // The account is right, so the refusal comes from the leading bytes, which are neither PNG nor
  // JPG.
  EXPECT_EQ(error_text(upload("GIF89a-----", "42")), "请选择有效的 JPG 或 PNG 图片。");
  // A well-formed account that is not the signed-in one gets a different text from a missing one.
  EXPECT_EQ(error_text(upload(png_body(20), "43")), "设备授权或账号已变更，请刷新确认操作结果。");

  // Exactly at the limit, which still passes.
  const auto first = upload(png_body(716'800));
  ASSERT_EQ(first.status, 200) << first.body;
  const auto reference = zarn::shell::Json::parse(first.body).get<std::string>();
  EXPECT_EQ(reference.size(), 64u);
  // Storing the same bytes again gives the same reference, so a repeated upload does the page no
  // harm.
  EXPECT_EQ(upload(png_body(716'800)).body, first.body);

  auto preview = command("cloud_task_photo_preview", {{"expectedAccount", "42"}, {"reference", reference}});
  ASSERT_EQ(preview.status, 200) << preview.body.substr(0, 200);
  // Ten base64 characters cover the first 60 bits of the 64-bit PNG signature. The eleventh would
  // already mix in bits of the byte after it, so the comparison stops there.
  EXPECT_TRUE(zarn::shell::Json::parse(preview.body).get<std::string>().starts_with("data:image/png;base64,iVBORw0KGg"));
  // Without its first character the reference has 63 characters and is refused for its form.
  EXPECT_EQ(error_text(command("cloud_task_photo_preview", {{"expectedAccount", "42"}, {"reference", reference.substr(1)}})),
            "图片引用无效，请在本机重新选择图片。");
}

TEST_F(RuleCommands, WechatCommandsAnswerTheScanResponseInItsKeyOrder) {
  const std::string root = "/api/tool_api/user/wechat-binding";
  // The service sends profile before bound and leaves most members out; the answer below must
  // still have its fixed order, with null for whatever did not come.
  fake.script("POST", root + "/scan-h5",
              fake_cloud::json({{"code", 0}, {"data", {{"profile", {{"nickname", "n"}}}, {"bound", true}}}}));
  auto created = command("create_wechat_binding_qr", {{"replace", nullptr}});
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.body, R"({"bound":true,"following":null,"imageData":null,"expiresInSeconds":null,"watchId":null,)"
                          R"("switchStatus":null,"profile":{"nickname":"n","avatarUrl":null}})");
  // A null replace goes out as false, and profile=false is sent although the page did not name it.
  EXPECT_EQ(fake.journal().at(0).query, "replace=false&profile=false");

  fake.script("POST", root + "/scan-h5/switch-cancel", fake_cloud::json({{"code", 0}, {"data", {{"bound", true}}}}));
  // The service's data is dropped here: the command answers plain null on success.
  EXPECT_EQ(command("cancel_wechat_binding_switch", {{"watchId", "w"}}).body, "null");
  EXPECT_TRUE(error_text(command("cancel_wechat_binding_switch")).starts_with("invalid args `watchId`"));

  fake.reset();
  const Ordered create = {{"create", {{"id", "3f2a1b0c-9d8e-4f70-a6b5-c4d3e2f1a0b9"}}}};
  // The owner matches the signed-in account, but SetUp signed in to production and the expected
  // text asks for a test environment account.
  EXPECT_EQ(error_text(command("wechat_report_simulation", {{"owner", "42"}, {"operation", create}})),
            "请使用当前测试环境账号重新打开模拟发送。");
  EXPECT_TRUE(fake.journal().empty());
}

}  // namespace
