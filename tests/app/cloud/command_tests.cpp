// The account session and device-link commands through the real router
// over HeadlessShell, with the service origin on the fake cloud.
#include <gtest/gtest.h>

#include "cloud/release_notes.hpp"
#include "command_fixture.hpp"
#include "deep_json.hpp"

namespace {

using cloud_test::LogCapture;
using zarn::app::LogLevel;
using zarn::testing::error_text;
using Ordered = nlohmann::ordered_json;

constexpr std::string_view notes_path = "/api/multistore_api/v1/temu-multistore/desktop-release-notes";
constexpr std::string_view login_path = "/api/tool_api/user/login";
constexpr std::string_view user_info_path = "/api/tool_api/user/getUserInfo";

// A page with one release. `published_at` is passed as JSON so that its number type survives: the
// integer 1700000000 is accepted, while 1.7e9 has the same value but is a float and makes the page
// invalid.
Ordered notes_page(Ordered published_at) {
  return {{"code", 0},
          {"data",
           {{"items", Ordered::array({{{"version", "1.2.3"}, {"title", "t"}, {"notes", "n"}, {"publishedAt", published_at}}})},
            {"hasMore", false}}}};
}

using cloud_test::CloudCommands;

// Walks one session from sign-in to logout. The order matters, because the later reads by index
// count the log lines that the earlier commands left.
TEST_F(CloudCommands, SignInAnswersTheSummaryAndLogsTheSubmit) {
  fake.script("POST", std::string(login_path), fake_cloud::json({{"code", 0}, {"data", {{"token", "tok-1f2e"}}}}));
  // The user info answers with code 200 and the login with code 0; the sign-in takes both as
  // success.
  fake.script("GET", std::string(user_info_path), fake_cloud::json({{"code", 200}, {"data", {{"userId", "42"}}}}));
  // The phone has spaces around it and the SMS code is null. The body that reaches the service has
  // the phone trimmed and the code as an empty string.
  auto reply = command("desktop_login",
                       {{"environment", "production"}, {"phone", " 13800005678 "}, {"password", "pw"}, {"smsCode", nullptr}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, Ordered({{"accountId", "42"},
                                 {"accountLabel", "*******5678"},
                                 {"baseUrl", fake.origin() + "/api/multistore_api"}})
                            .dump());
  EXPECT_EQ(fake.requests_to(login_path).at(0).body, R"({"password":"pw","phone":"13800005678","smsCode":""})");
  EXPECT_EQ(fake.requests_to(user_info_path).at(0).header("token"), "tok-1f2e");
  EXPECT_EQ(log.starting("event=user_action_result").at(0).message,
            "event=user_action_result action=account.submit outcome=succeeded");

  // The environment name is compared with its case, so a capital P is refused. The failed submit
  // is still logged, at Warn, and it leaves the earlier login in place: the current login read
  // next answers the same body as the sign-in.
  EXPECT_EQ(error_text(command("desktop_login", {{"environment", "Production"}, {"phone", "13800005678"}, {"password", "pw"}})),
            "此正式版仅连接正式服务。");
  const auto submits = log.starting("event=user_action_result");
  ASSERT_EQ(submits.size(), 2u);
  EXPECT_EQ(submits[1].message, "event=user_action_result action=account.submit outcome=failed");
  EXPECT_EQ(submits[1].level, LogLevel::Warn);

  EXPECT_EQ(command("desktop_current_login").body, reply.body);
  EXPECT_EQ(command("desktop_logout").body, "null");
  EXPECT_EQ(command("desktop_current_login").body, "null");
  // One read came before the logout and one after it, so the first line must say restored and the
  // second no_valid_session.
  const auto reads = log.starting("event=desktop_webview_session_read");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_TRUE(reads[0].message.ends_with(" outcome=restored"));
  EXPECT_TRUE(reads[1].message.ends_with(" outcome=no_valid_session"));
  EXPECT_EQ(log.starting("event=user_action_result action=account.logout").size(), 1u);
}

// Both a status check that finds no login and a logout close the toolbox windows. A window is
// closed only when its label has something after the prefix `toolbox-portal-`, so the bare prefix
// stays open throughout.
TEST_F(CloudCommands, EndedLoginsCloseTheToolboxWindows) {
  auto open_windows = [&] {
    app_->backend().on_main([&] {
      for (std::string label : {"toolbox-portal-order", "toolbox-portal-local-help", "toolbox-portal-"}) {
        zarn::shell::WindowSpec spec;
        spec.label = label;
        spec.page = zarn::shell::SitePage{"https://example.com/"};
        (void)app_->backend().create_window(spec);
      }
    });
  };
  auto labels = [&] {
    std::vector<std::string> out;
    // The windows are listed on the main thread, as they were created there. The filter is wider
    // than the closing rule, so a window that wrongly survived would show up here.
    for (const auto& w : app_->backend().on_main([&] { return app_->backend().list_windows(); }))
      if (w.label.starts_with("toolbox")) out.push_back(w.label);
    return out;
  };
  const std::vector<std::string> only_short = {"toolbox-portal-"};

  open_windows();
  EXPECT_EQ(command("desktop_login_status").body, "null") << "no login: the windows go";
  EXPECT_EQ(labels(), only_short);

  fake.script("POST", std::string(login_path), fake_cloud::json({{"code", 0}, {"data", {{"token", "tok-1f2e"}}}}));
  // The user id is a JSON number here and text in the other sign-ins; both forms are accepted.
  fake.script("GET", std::string(user_info_path), fake_cloud::json({{"code", 0}, {"data", {{"userId", 42}}}}));
  ASSERT_EQ(command("desktop_login", {{"environment", "production"}, {"phone", "13800005678"}, {"password", "pw"}}).status,
            200);
  // The bare-prefix window is still open from the first round, so asking for it again must not add
  // a second entry: the count below is three, not four.
  open_windows();
  EXPECT_NE(command("desktop_login_status").body, "null");
  EXPECT_EQ(labels().size(), 3u) << "a confirmed login keeps them";

  EXPECT_EQ(command("desktop_logout").body, "null");
  EXPECT_EQ(labels(), only_short);
  // A logout without a login answers null like the first one and also logs success, which is why
  // two succeeded lines are expected.
  EXPECT_EQ(command("desktop_logout").body, "null") << "signed out already: still succeeds";
  EXPECT_EQ(log.starting("event=user_action_result action=account.logout outcome=succeeded").size(), 2u);
}

TEST_F(CloudCommands, AccountActionsCheckInputAndShowMsgOnlyOnRefusal) {
  // Ten digits are one too few. The next line adds a space after a full number, and that is
  // refused as well: the SMS actions do not trim the phone as the login does.
  EXPECT_EQ(account_error("loginSms", {{"phone", "1380000567"}}), "请输入有效手机号。");
  EXPECT_EQ(account_error("resetSms", {{"phone", "13800005678 "}}), "请输入有效手机号。");
  // The size check covers the input members in general, not just the phone: 513 characters are too
  // many for the password of a registration too.
  EXPECT_EQ(account_error("captchaGet", {{"phone", std::string(513, '1')}}), "账号参数超出限制。");
  EXPECT_EQ(account_error("register", {{"password", std::string(513, 'p')}}), "账号参数超出限制。");
  EXPECT_EQ(error_text(command("desktop_account_action",
                               {{"environment", "development"}, {"action", "captchaGet"}, {"input", Ordered::object()}})),
            "此正式版仅连接正式服务。");
  // All the refusals above happen before a request is built, so the service has seen nothing.
  EXPECT_TRUE(fake.journal().empty());

  struct Case {
    fake_cloud::Reply reply;
    int status;
    std::string body;
  };
  // Success needs the number 0 or 200 as the code; the text "0" is a refusal. A refusal shows
  // `msg` whenever it is text, even when empty, and falls back to the general text when it is
  // missing or not a string. A success without data answers null.
  const Case cases[] = {
      {fake_cloud::json({{"code", 200}}), 200, R"({"data":null})"},
      {fake_cloud::json({{"code", 0}, {"data", {{"sent", true}}}}), 200, R"({"data":{"sent":true}})"},
      {fake_cloud::json({{"code", "0"}, {"msg", "ok?"}}), 400, R"("ok?")"},
      {fake_cloud::json({{"code", "0"}}), 400, R"("账号请求失败，请重试。")"},
      {fake_cloud::json({{"code", 1}, {"msg", ""}}), 400, R"("")"},
      {fake_cloud::json({{"code", 1}, {"msg", 5}}), 400, R"("账号请求失败，请重试。")"},
  };
  for (const auto& c : cases) {
    fake.script("GET", "/api/tool_api/common/sms", c.reply);
    // Eleven zeros pass the phone check, so it looks at the form of the number and not at whether
    // such a number can exist.
    auto reply = command("desktop_account_action",
                         {{"environment", "production"}, {"action", "loginSms"}, {"input", {{"phone", "00000000000"}}}});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  EXPECT_EQ(fake.requests_to("/api/tool_api/common/sms").at(0).query, "phone=00000000000");

  fake.script("POST", "/api/purcahse/captcha/check", fake_cloud::json({{"code", 0}}));
  // The caller's captcha type is not passed on: clickWord goes in and blockPuzzle is sent. The
  // token and the point go through as given, the space included.
  command("desktop_account_action", {{"environment", "production"},
                                     {"action", "captchaCheck"},
                                     {"input", {{"captchaType", "clickWord"}, {"token", "t k"}, {"pointJson", "p"}}}});
  EXPECT_EQ(fake.requests_to("/api/purcahse/captcha/check").at(0).body,
            R"({"captchaType":"blockPuzzle","token":"t k","pointJson":"p"})");
  fake.script("GET", "/api/tool_api/invitationUser/checkInviteCode", fake_cloud::json({{"code", 0}}));
  command("desktop_account_action",
          {{"environment", "production"}, {"action", "checkInvite"}, {"input", {{"code", "a b&c"}}}});
  // The code is percent-encoded as a query value. Left raw, the ampersand in "a b&c" would end the
  // value and start a second parameter.
  EXPECT_EQ(fake.requests_to("/api/tool_api/invitationUser/checkInviteCode").at(0).query, "code=a%20b%26c");
}

// The input argument must be there; a null or non-object input reads every
// member as absent, so the phone of an SMS action is empty and refused.
TEST_F(CloudCommands, AccountActionInputMustBeGivenAndReadsNonObjectsAsEmpty) {
  struct Case {
    std::string name;
    Ordered args;
    std::string error;
  };
  const Ordered base = {{"environment", "production"}, {"action", "loginSms"}};
  // Copies the base arguments first, so each case has its own input and the absent case stays
  // without one.
  auto with_input = [&](const Ordered& input) {
    Ordered args = base;
    args["input"] = input;
    return args;
  };
  // A missing key fails while the arguments are read, with the command's own argument error. The
  // other three get past that step and fail at the phone check, because none of them is an object
  // with a phone member.
  const Case cases[] = {
      {"absent", base,
       "invalid args `input` for command `desktop_account_action`: command desktop_account_action missing required key "
       "input"},
      {"null", with_input(nullptr), "请输入有效手机号。"},
      {"text", with_input("13800005678"), "请输入有效手机号。"},
      {"array", with_input(Ordered::array({"13800005678"})), "请输入有效手机号。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(command("desktop_account_action", c.args)), c.error) << c.name;
  }
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(CloudCommands, ServiceCheckClassifiesTheProbe) {
  struct Case {
    std::string name;
    fake_cloud::Reply reply;
    std::string status;
  };
  // The cases cover a failed status, a refusing code, a body one byte over the cap and pages that
  // do not have the expected form. An empty list is still a valid page, so the service counts as
  // available.
  const Case cases[] = {
      {"404 page", fake_cloud::html(404), "httpError"},
      {"restricted", fake_cloud::json({{"code", 20004}}), "restricted"},
      {"over the cap", fake_cloud::json_of_size(zarn::cloud::reply_body_limit + 1), "invalid"},
      {"float time", fake_cloud::json(notes_page(1.7e9)), "invalid"},
      {"no data", fake_cloud::json({{"code", 0}}), "invalid"},
      {"empty page", fake_cloud::json({{"code", 0}, {"data", {{"items", Ordered::array()}, {"hasMore", false}}}}),
       "available"},
  };
  for (const auto& c : cases) {
    // The journal and the log are emptied for each case, so that the first request and the single
    // response line below belong to this case.
    fake.reset();
    log.clear();
    fake.script("GET", std::string(notes_path), c.reply);
    auto reply = command("check_desktop_service");
    // The command itself succeeds whatever the probe finds; the finding is in the `status` member
    // of the answer.
    ASSERT_EQ(reply.status, 200) << c.name << reply.body;
    const auto answer = nlohmann::json::parse(reply.body);
    EXPECT_EQ(answer.at("status"), c.status) << c.name;
    const auto seen = fake.journal().at(0);
    EXPECT_EQ(seen.query, "page=1");
    // The probe carries no login token. Its request id is also returned in the answer, which ties
    // a result to the request that was sent.
    EXPECT_EQ(seen.header("token"), "");
    EXPECT_EQ(answer.at("requestId"), seen.header("X-Request-Id")) << c.name;
    const auto responses = log.starting("event=http_response");
    ASSERT_EQ(responses.size(), 1u) << c.name;
    if (c.name == "404 page") {
      EXPECT_NE(responses[0].message.find(" http_status=404 outcome=http_error "), std::string::npos);
      EXPECT_EQ(responses[0].level, LogLevel::Warn);
    }
  }
}

TEST_F(CloudCommands, ServiceDownIsUnreachable) {
  // The origin is changed after the app has started and still takes effect, so the commands read
  // it when they run. Nothing accepts connections there.
  test_support::set_env("SHOPDESK_TEST_SERVICE_ORIGIN", fake_cloud::refused_origin().c_str());
  auto answer = nlohmann::json::parse(command("check_desktop_service").body);
  EXPECT_EQ(answer.at("status"), "unreachable");
  // Even without a reply the answer has a request id. Parsing gives back the same text, so it is a
  // UUID already in its normal form.
  EXPECT_EQ(zarn::cloud::parse_uuid(answer.at("requestId").get<std::string>()), answer.at("requestId"));
  EXPECT_EQ(error_text(command("list_desktop_release_notes", {{"page", 1}})), "暂时无法读取更新记录，请稍后重试。");
}

TEST_F(CloudCommands, ReleaseNotesPages) {
  fake.script("GET", std::string(notes_path), fake_cloud::json(notes_page(1700000000)));
  // Page 0 is a valid argument and is sent on unchanged, not raised to 1.
  auto reply = command("list_desktop_release_notes", {{"page", 0}});
  EXPECT_EQ(reply.body,
            R"({"items":[{"version":"1.2.3","title":"t","notes":"n","publishedAt":1700000000}],"hasMore":false})");
  EXPECT_EQ(fake.journal().at(0).query, "page=0");

  struct Case {
    Ordered reply;
    std::string error;
  };
  // A reply with a success code but a bad page gets the format text. A refusing code, which
  // includes the text "0", gets the text for an unavailable service even when its page would be
  // valid.
  const Case cases[] = {
      {notes_page(1.7e9), "更新记录格式无效，请稍后重试。"},
      {{{"code", 0}, {"data", {{"items", Ordered::array()}}}}, "更新记录格式无效，请稍后重试。"},
      {{{"code", 20004}}, "暂时无法读取更新记录，请稍后重试。"},
      {{{"code", "0"}, {"data", {{"items", Ordered::array()}, {"hasMore", false}}}}, "暂时无法读取更新记录，请稍后重试。"},
  };
  for (const auto& c : cases) {
    fake.script("GET", std::string(notes_path), fake_cloud::json(c.reply));
    EXPECT_EQ(error_text(command("list_desktop_release_notes", {{"page", 2}})), c.error) << c.reply.dump();
  }
  fake.script("GET", std::string(notes_path), fake_cloud::html(404));
  EXPECT_EQ(error_text(command("list_desktop_release_notes", {{"page", 2}})), "暂时无法读取更新记录，请稍后重试。");
  // Nested past the readers' bound, the page is no reply at all.
  for (const std::size_t depth : {126uz, 20'000uz}) {
    // The arrays sit inside three outer levels, the reply object, `data` and `items`, so 126 of
    // them make a reply 129 levels deep. The second depth shows that very deep input is refused
    // too and does not exhaust the stack.
    fake.script("GET", std::string(notes_path),
                fake_cloud::reply(200, R"({"code":0,"data":{"items":[)" +
                                           test_support::nested(depth, test_support::Nesting::Arrays) +
                                           R"(],"hasMore":false}})"));
    EXPECT_EQ(error_text(command("list_desktop_release_notes", {{"page", 2}})), "暂时无法读取更新记录，请稍后重试。")
        << depth;
  }

  fake.reset();
  // The page must be an unsigned 32-bit integer: 4294967296 is one past the largest. All three
  // values fail as arguments, before any request.
  for (const Ordered& page : {Ordered(-1), Ordered(1.5), Ordered(4294967296)})
    EXPECT_EQ(command("list_desktop_release_notes", {{"page", page}}).status, 400) << page.dump();
  EXPECT_TRUE(fake.journal().empty());
}

// A version is three decimal parts with at most one small v in front, and the v is dropped from
// the result.
TEST(ReleaseVersion, OnlyThreeShortDecimalParts) {
  using zarn::cloud::parse_release_version;
  for (std::string_view ok : {"v1.2.3", "0.0.0", "65535.0.1"})
    EXPECT_TRUE(parse_release_version(ok).has_value()) << ok;
  EXPECT_EQ(parse_release_version("v1.2.3"), "1.2.3");
  // Among the refused forms are a part with a leading zero, signs and suffixes, and 65536, one
  // more than a part can hold.
  for (std::string_view bad : {"1.02.3", "1.2", "1.2.3.4", "1..2", "V1.2.3", "vv1.2.3", "+1.2.3", "1.2.3-beta",
                               "65536.0.0", "v1.2.3000000000000000"})
    EXPECT_FALSE(parse_release_version(bad).has_value()) << bad;
  // The result pairs the bare version with the package address, whose file name does have the v.
  const auto url = zarn::cloud::package_version_url("v1.2.3");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->first, "1.2.3");
  EXPECT_TRUE(url->second.ends_with("v1.2.3.zip"));
  EXPECT_EQ(url->second.find_first_of("\x80\xff "), std::string::npos) << url->second;
}

}  // namespace
