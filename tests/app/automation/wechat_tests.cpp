// WeChat binding and the report simulation against the fake cloud: the
// requests, the reply checks, the QR image rules and the validity cap.
#include <gtest/gtest.h>

#include "automation/wechat_binding.hpp"
#include "login_fixture.hpp"
#include "platform/base64.hpp"

namespace {

using namespace cloud_test;
namespace op = zarn::cloud::wechat_op;

constexpr std::string_view wechat_root = "/api/tool_api/user/wechat-binding";
// Kept in lower case because request bodies and paths are compared with this spelling.
constexpr std::string_view report_id = "3f2a1b0c-9d8e-4f70-a6b5-c4d3e2f1a0b9";

// The size counts decoded bytes, not base64 characters. Below 8 the signature itself is cut, which
// the size rules test uses with 7.
std::string qr_image(std::size_t bytes = 64) {
  std::vector<std::uint8_t> data = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  data.resize(bytes, 0x11);
  return std::string(wechat_qr_prefix) + platform::base64_encode(data);
}

// Wraps the data in the envelope of a successful reply, where code is the integer 0.
Ordered scan(Ordered data) { return {{"code", 0}, {"msg", "ok"}, {"data", std::move(data)}}; }
Ordered unbound(Ordered expires) { return scan({{"bound", false}, {"imageData", qr_image()}, {"expiresInSeconds", expires}}); }

class Wechat : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    sign_in();
  }
  Result<model::ScanResponse> request(WechatOperation operation) {
    return wechat_binding_request(*cloud, std::move(operation));
  }
};

TEST_F(Wechat, EachOperationSendsItsRequestWithTheToolboxToken) {
  // The path is the part after the binding root, and the body is compared as exact text, so key
  // order and spacing count.
  struct Case {
    WechatOperation operation;
    std::string method;
    std::string path;
    std::string query;
    std::string body;
  };
  // A watch id turns the status query into a POST to switch-status, and the checkFollowing flag
  // set beside it is then not sent. Both create flags are written out even when false.
  const Case cases[] = {
      {op::Status{}, "GET", "", "", ""},
      {op::Status{std::nullopt, true}, "GET", "", "checkFollowing=true", ""},
      {op::Status{"w-1", true}, "POST", "/scan-h5/switch-status", "", R"({"watchId":"w-1"})"},
      {op::Create{}, "POST", "/scan-h5", "replace=false&profile=false", ""},
      {op::Create{true, false}, "POST", "/scan-h5", "replace=true&profile=false", ""},
      {op::Cancel{"w-2"}, "POST", "/scan-h5/switch-cancel", "", R"({"watchId":"w-2"})"},
  };
  for (const auto& c : cases) {
    // Makes the journal start empty for each case, so the count of one below covers this request
    // alone.
    fake.reset();
    const auto reply = fake_cloud::json(scan({{"bound", true}, {"switchStatus", "pending"}}));
    // Every path is scripted for both methods, so a request sent to the wrong one still gets a
    // reply and shows up as a difference in the journal.
    for (std::string path : {"", "/scan-h5", "/scan-h5/switch-status", "/scan-h5/switch-cancel"})
      for (std::string method : {"GET", "POST"}) fake.script(method, std::string(wechat_root) + path, reply);
    // The type test must come first: std::get throws when the variant holds another operation.
    const bool replace = std::holds_alternative<op::Create>(c.operation) && std::get<op::Create>(c.operation).replace;
    auto result = request(c.operation);
    const auto journal = fake.journal();
    ASSERT_EQ(journal.size(), 1u) << c.path << c.query;
    EXPECT_EQ(journal[0].method, c.method);
    EXPECT_EQ(journal[0].path, std::string(wechat_root) + c.path);
    EXPECT_EQ(journal[0].query, c.query);
    EXPECT_EQ(journal[0].body, c.body);
    EXPECT_EQ(journal[0].header("token"), token);
    // The scripted reply is a success without an image. That will do for the other operations, but
    // a replacing create needs a new QR code and must fail.
    if (replace) {
      EXPECT_EQ(error_of(result), "服务器（127.0.0.1）未返回本次二维码，请确认工具箱后端已更新。");
    } else {
      ASSERT_TRUE(result.has_value()) << c.path << ": " << result.error();
      if (std::holds_alternative<op::Cancel>(c.operation))
        EXPECT_EQ(*result, model::ScanResponse{}) << "a cancel keeps nothing of the reply";
      else
        EXPECT_EQ(result->switch_status, "pending") << "returned as received";
    }
  }
}

TEST_F(Wechat, FailedRepliesGiveTheirOwnTexts) {
  struct Case {
    std::string name;
    fake_cloud::Reply reply;
    std::string text;
  };
  // The 502 case has a valid body, so the HTTP status decides before the body does. Code 403
  // ignores the server's message, code 7 shows it unless it is empty, and 0.0 or "0" does not
  // count as the integer 0.
  const Case cases[] = {
      {"HTTP 502", fake_cloud::reply(502, R"({"code":0,"data":{"bound":true}})"), "微信绑定请求失败（127.0.0.1，HTTP 502）。"},
      {"403 whatever msg", fake_cloud::json({{"code", 403}, {"msg", "forbidden"}}), std::string(wechat_main_account_text)},
      {"20004", fake_cloud::json({{"code", 20004}, {"msg", "x"}}), std::string(wechat_login_expired_text)},
      {"7 empty msg", fake_cloud::json({{"code", 7}, {"msg", ""}}), std::string(wechat_failed_text)},
      {"7 with msg", fake_cloud::json({{"code", 7}, {"msg", "请稍后"}}), "请稍后"},
      {"code 0.0", fake_cloud::json({{"code", 0.0}, {"data", {{"bound", true}}}}), std::string(wechat_failed_text)},
      {"code \"0\"", fake_cloud::json({{"code", "0"}, {"data", {{"bound", true}}}}), std::string(wechat_failed_text)},
      {"no bound", fake_cloud::json(scan({{"following", true}})), std::string(wechat_reply_invalid_text)},
      {"not JSON", fake_cloud::reply(200, "<html>"), std::string(body_not_json_text)},
  };
  for (const auto& c : cases) {
    fake.script("GET", std::string(wechat_root), c.reply);
    EXPECT_EQ(error_of(request(op::Status{})), c.text) << c.name;
  }
}

TEST_F(Wechat, NewQrCodesAreCheckedAndTheirValidityCapped) {
  fake.script("POST", std::string(wechat_root) + "/scan-h5", fake_cloud::json(unbound(600)));
  auto created = request(op::Create{});
  ASSERT_TRUE(created.has_value()) << created.error();
  // Asserted, not expected, because the next lines dereference the optional.
  ASSERT_TRUE(created->expires_in_seconds.has_value());
  // The server offers 600 seconds. The test accepts any value above zero up to the cap, so it does
  // not depend on the exact remainder.
  EXPECT_LE(*created->expires_in_seconds, wechat_qr_validity_cap_seconds);
  EXPECT_GT(*created->expires_in_seconds, 0u);

  // A validity of 0 and a missing validity are separate errors, as are a missing image and one of
  // the wrong kind.
  const std::pair<Ordered, std::string_view> cases[] = {
      {unbound(0), wechat_qr_expired_text},
      {scan({{"bound", false}, {"expiresInSeconds", 60}}), wechat_image_missing_text},
      {scan({{"bound", false}, {"imageData", qr_image()}}), wechat_validity_missing_text},
      {scan({{"bound", false}, {"imageData", "data:image/jpeg;base64,/9j/"}, {"expiresInSeconds", 60}}),
       wechat_image_invalid_text},
  };
  for (const auto& [reply, text] : cases) {
    fake.script("POST", std::string(wechat_root) + "/scan-h5", fake_cloud::json(reply));
    EXPECT_EQ(error_of(request(op::Create{})), text) << reply.dump();
  }

  // The account is bound, so none of the QR checks apply and a validity of 0 passes, though the
  // same value was refused above for an unbound one. A failed request would yield an empty
  // optional, which does not equal 0.
  fake.script("POST", std::string(wechat_root) + "/scan-h5", fake_cloud::json(scan({{"bound", true}, {"expiresInSeconds", 0}})));
  EXPECT_EQ(request(op::Create{}).value_or(model::ScanResponse{}).expires_in_seconds, 0u)
      << "a plain create of a bound account returns the status as received";
  // With the second flag set, the same bound reply is refused: like a replacing create, this one
  // must bring a new QR code.
  EXPECT_EQ(error_of(request(op::Create{false, true})), "服务器（127.0.0.1）未返回本次二维码，请确认工具箱后端已更新。");
}

// Needs no fixture, since the check works on the text alone.
TEST(WechatQrImage, SizeAndFormRules) {
  const auto png_of = [](std::size_t n) { return qr_image(n); };
  std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0};
  // As many base64 characters as allowed, but they decode to zero bytes and not to a PNG
  // signature. It is therefore refused for its content, and one more character turns the error
  // into the size one.
  const std::string at_limit = std::string(wechat_qr_prefix) + std::string(wechat_qr_max_base64, 'A');
  // 262,144 and 262,145 bytes both encode to 349,528 characters, so only the decoded size can
  // separate the allowed image from the refused one. Nine bytes encode to 12 characters without
  // padding, so dropping one leaves 11, which is no whole number of groups of four.
  const std::pair<std::string, std::string_view> refused[] = {
      {"data:image/png;base64", wechat_image_invalid_text},
      {std::string(wechat_qr_prefix) + platform::base64_encode(gif), wechat_image_invalid_text},
      {png_of(7), wechat_image_invalid_text},
      {png_of(262'145), wechat_image_invalid_text},
      {png_of(9).substr(0, png_of(9).size() - 1), wechat_image_invalid_text},
      {at_limit, wechat_image_invalid_text},
      {at_limit + "A", wechat_image_too_large_text},
  };
  for (const auto& [image, text] : refused)
    EXPECT_EQ(error_of(check_wechat_qr_image(image)), text) << image.substr(0, 40) << " (" << image.size() << ")";
  // The smallest image accepted is the bare eight-byte signature.
  EXPECT_TRUE(check_wechat_qr_image(png_of(8)));
  EXPECT_TRUE(check_wechat_qr_image(png_of(262'144)));
}

TEST_F(Wechat, SignInStateIsCheckedBeforeAnyRequest) {
  {
    // The inner block releases the lock before the request is made, which has to look at the same
    // sign-in state.
    auto slot = cloud->login_state->lock();
    (**slot)->device_only = true;
  }
  EXPECT_EQ(error_of(request(op::Status{})), wechat_toolbox_login_text);
  // Ending the session changes the expected error: before it the user is signed in without a
  // toolbox login, after it nobody is signed in.
  ASSERT_TRUE(end_desktop_session(*cloud, std::nullopt, std::nullopt, SavedLoginHandling::Keep));
  EXPECT_EQ(error_of(request(op::Create{})), wechat_sign_in_text);
  EXPECT_TRUE(fake.journal().empty());
}

class Simulation : public Wechat {
 protected:
  // Passes the base address of the fake cloud explicitly. The owner defaults to "42", the account
  // the other calls expect to be signed in.
  Result<model::SimulationStatus> run(const model::SimulationOperation& operation, std::string owner = "42") {
    return run_report_simulation_at(*cloud, multistore_base(), owner, operation);
  }
  std::string endpoint() const { return "/api/multistore_api/v1/temu-multistore/wechat-report/simulations"; }
  // Both arguments are JSON values, so a test can put a malformed id or a zero time into an
  // otherwise valid reply.
  static Ordered status(Ordered report = std::string(report_id), Ordered push_at = 1'800'000'300) {
    return {{"code", 0},
            {"data", {{"reportId", std::move(report)}, {"pushAt", std::move(push_at)}, {"deliveryState", "PLANNED"}}}};
  }
};

TEST_F(Simulation, ThisBuildRefusesEveryCallBeforeSending) {
  // This call takes no base address and is refused even for the right owner and a valid id. The
  // two after it do have an address and fail on the owner and on the form of the id.
  EXPECT_EQ(error_of(run_report_simulation(*cloud, "42", model::SimulationStatusRequest{std::string(report_id)})),
            simulation_wrong_login_text);
  EXPECT_EQ(error_of(run(model::SimulationStatusRequest{std::string(report_id)}, "43")), simulation_wrong_login_text);
  EXPECT_EQ(error_of(run(model::SimulationStatusRequest{"not-a-uuid"})), simulation_id_invalid_text);
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(Simulation, RequestsCarryTheLowerCaseId) {
  fake.script("POST", endpoint(), fake_cloud::json(status()));
  fake.script("POST", endpoint() + "/task-result", fake_cloud::json(status()));
  fake.script("GET", endpoint() + "/" + std::string(report_id), fake_cloud::json(status()));
  const std::string upper = "3F2A1B0C-9D8E-4F70-A6B5-C4D3E2F1A0B9";
  ASSERT_TRUE(run(model::SimulationCreate{upper, std::nullopt}));
  // An id in braces is accepted and sent without them. Giving an outcome moves the request to
  // task-result and adds the outcome to the body.
  ASSERT_TRUE(run(model::SimulationCreate{"{" + upper + "}", model::TaskOutcome::Failure}));
  auto read = run(model::SimulationStatusRequest{upper});
  ASSERT_TRUE(read.has_value()) << read.error();
  // Comparing the dumped text also fixes the key order, and shows that fields absent from the
  // reply are written as null instead of being left out.
  EXPECT_EQ(model::to_json(*read).dump(),
            Ordered({{"reportId", report_id}, {"pushAt", 1'800'000'300}, {"deliveryState", "PLANNED"},
                     {"deliveryNote", nullptr}, {"messageId", nullptr}, {"receiptStatus", nullptr}, {"receiptAt", nullptr}})
                .dump());
  const auto journal = fake.journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].body, R"({"requestId":"3f2a1b0c-9d8e-4f70-a6b5-c4d3e2f1a0b9"})");
  EXPECT_EQ(journal[1].path, endpoint() + "/task-result");
  EXPECT_EQ(journal[1].body, R"({"requestId":"3f2a1b0c-9d8e-4f70-a6b5-c4d3e2f1a0b9","outcome":"FAILURE"})");
  EXPECT_EQ(journal[2].method, "GET");
  for (const auto& r : journal) EXPECT_EQ(r.header("token"), token);
}

TEST_F(Simulation, RepliesMustBeAboutThisRun) {
  const std::string other = "00000000-0000-4000-8000-000000000001";
  struct Case {
    std::string name;
    Ordered reply;
    // Chooses between reading a report with GET and creating one with POST.
    bool status_request;
    std::string text;  // "" for success
  };
  // A status reply must name the requested report, compared without regard to case, while a create
  // may return a different one. A push time of 0 is refused as a mismatch even though the id is
  // right.
  const Case cases[] = {
      {"same report in upper case", status("3F2A1B0C-9D8E-4F70-A6B5-C4D3E2F1A0B9"), true, ""},
      {"another report", status(other), true, std::string(simulation_mismatch_text)},
      {"a create may name another report", status(other), false, ""},
      {"push at 0", status(std::string(report_id), 0), false, std::string(simulation_mismatch_text)},
      {"report id not a uuid", status("r-1"), false, std::string(simulation_report_id_invalid_text)},
      {"no delivery state", {{"code", 0}, {"data", {{"reportId", report_id}, {"pushAt", 5}}}}, false,
       std::string(simulation_reply_invalid_text)},
      {"refused, empty msg", {{"code", 9}, {"msg", ""}}, false, std::string(simulation_refused_text)},
      {"refused with msg", {{"code", 9}, {"msg", "未绑定测试微信"}}, true, "未绑定测试微信"},
  };
  for (const auto& c : cases) {
    // Both routes get the same reply, so the outcome depends only on which kind of request is
    // sent.
    fake.script("POST", endpoint(), fake_cloud::json(c.reply));
    fake.script("GET", endpoint() + "/" + std::string(report_id), fake_cloud::json(c.reply));
    auto result = c.status_request ? run(model::SimulationStatusRequest{std::string(report_id)})
                                   : run(model::SimulationCreate{std::string(report_id), std::nullopt});
    EXPECT_EQ(error_of(result), c.text) << c.name;
  }
}

}  // namespace
