// The toolbox commands through the real router over HeadlessShell, with one
// fake cloud standing in for the user service and the toolbox site (one
// host) and another for the help centre's notices: which window may call
// what, the windows each page opens and their rules, the notices, articles,
// destinations and downloads.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cloud_fixture.hpp"
#include "deep_json.hpp"
#include "shell_fixture.hpp"
#include "app_context.hpp"
#include "cloud/url.hpp"
#include "shopdesk/build_settings.hpp"

namespace {

using cloud_test::LogCapture;
using zarn::testing::error_text;
using Ordered = nlohmann::ordered_json;

constexpr std::string_view portal_login_path = "/api/tool_api/user/login";
constexpr std::string_view portal_user_info_path = "/api/tool_api/user/getUserInfo";
constexpr std::string_view version_path = "/api/tool_api/data/getLatestPluginVersion";
constexpr std::string_view notices_path = "/front/openApi/getNotices";
// The login reply scripted by sign_in() hands this out, and the tests then look for it in the
// header of later requests and in the script given to site pages.
constexpr std::string_view token = "tok-5e1b";
// The one refusal for both ways an account can fail to match: nobody signed in, or an
// expectedAccount other than the signed-in user.
constexpr std::string_view changed_text = "设备授权或账号已变更，请刷新确认操作结果。";

// Every window shows the program's icon, the one the tray shows.
std::vector<std::uint8_t> program_icon() {
  const auto icon = zarn::ui_config::default_icon_png();
  return {icon.begin(), icon.end()};
}

class PortalCommands : public zarn::testing::ShellTest {
 protected:
  void SetUp() override {
    // Both origins are set before start(), so whatever the app reads of them while starting or in
    // setup() already names the fakes.
    test_support::set_env("SHOPDESK_TEST_SERVICE_ORIGIN", fake.origin().c_str());
    test_support::set_env("SHOPDESK_TEST_NOTICES_ORIGIN", help_centre.origin().c_str());
    start();
    ASSERT_TRUE(app_->setup()) << app_->setup().error();
  }
  void TearDown() override {
    // The environment outlives the fixture, so both variables are cleared; otherwise a later test
    // in this process could pick up the origin of a fake that is gone.
    test_support::set_env("SHOPDESK_TEST_SERVICE_ORIGIN", std::nullopt);
    test_support::set_env("SHOPDESK_TEST_NOTICES_ORIGIN", std::nullopt);
  }

  // Sends the arguments as JSON text under a window's label, which is what the router judges the
  // caller by. No window with that label has to be open.
  zarn::shell::HttpReply command(std::string_view name, const Ordered& args, std::string_view label = "main") {
    return app_->command(label, name, args.dump());
  }
  // Runs a real desktop_login against scripted replies, leaving user 42 signed in. A failed ASSERT
  // here leaves only this helper, not the test that called it.
  void sign_in() {
    fake.script("POST", std::string(portal_login_path), fake_cloud::json({{"code", 0}, {"data", {{"token", token}}}}));
    fake.script("GET", std::string(portal_user_info_path), fake_cloud::json({{"code", 0}, {"data", {{"userId", 42}}}}));
    ASSERT_EQ(command("desktop_login", {{"environment", "production"}, {"phone", "13800005678"}, {"password", "pw"}})
                  .status,
              200);
    // Drops the requests made by the login, so a test that counts requests starts from zero.
    fake.reset();
  }
  // The default account is the text form of the userId that sign_in() scripts, so a plain call
  // passes the account check and a test passes "43" to fail it.
  zarn::shell::HttpReply portal(std::string_view page, std::string_view label = "main",
                                std::string_view account = "42") {
    return command("open_toolbox_portal", {{"expectedAccount", account}, {"page", page}}, label);
  }
  // Gives the state as it is at the time of the call. `wanted` holds what the app asked for when
  // opening the window; call again to see operations recorded later.
  std::optional<zarn::testing::HeadlessShell::WindowState> window(std::string_view label) {
    return app_->backend().window(label);
  }
  std::vector<std::string> toolbox_labels() {
    std::vector<std::string> out;
    // The list is read on the main thread, through on_main(). Labels keep the order of
    // list_windows(), and windows without the toolbox prefix, such as main, are left out.
    for (const auto& w : app_->backend().on_main([&] { return app_->backend().list_windows(); }))
      if (w.label.starts_with("toolbox-portal-")) out.push_back(w.label);
    return out;
  }
  // Child windows come from a task of their own; wait (bounded) for `count`.
  std::vector<std::string> wait_for_toolbox_windows(std::size_t count) {
    // At most 200 sleeps of 10 ms, about two seconds. On running out it returns what is there
    // without failing, so callers must assert the size themselves.
    for (int i = 0; i < 200 && toolbox_labels().size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return toolbox_labels();
  }
  // Both values are JSON rather than integers so that a test can send 42 or "42", 0 or "0", and
  // see which types the app accepts.
  void script_user_info(Ordered code, Ordered user_id) {
    fake.script("GET", std::string(portal_user_info_path),
                fake_cloud::json({{"code", code}, {"data", {{"userId", user_id}, {"phone", "13800005678"}}}}));
  }
  void request_new_window(std::string_view from, std::string url) {
    // The window must be open, since the optional is dereferenced unchecked. The spec is copied
    // because window() returns a temporary, and the handler has to outlive it.
    auto spec = window(from)->wanted;
    ASSERT_TRUE(spec.on_new_window) << from;
    // The handler runs on the main thread, but the window it leads to may appear later; follow
    // this with wait_for_toolbox_windows().
    app_->backend().on_main([&] { spec.on_new_window(url); });
  }

  fake_cloud::FakeCloud fake;
  // A separate host from `fake`, so a test can prove which of the two a request went to.
  fake_cloud::FakeCloud help_centre;
  LogCapture log;
};

TEST_F(PortalCommands, ToolboxWindowsCallOnlyWhatTheirPageNeeds) {
  sign_in();
  // Scripted once, yet it answers both the help and the announcement case below.
  help_centre.script("GET", std::string(notices_path), fake_cloud::json({{"code", 0}, {"data", Ordered::array()}}));
  struct Case {
    std::string label;
    std::string command;
    Ordered args;
    std::string expected;  // the reply body, or the error text
  };
  // Three kinds of refusal are told apart: a command the window may not call at all is "not
  // found", a page the support window may not open gets its own message, and a page name that does
  // not exist ("orders" instead of "order") fails while the arguments are read. Just one case,
  // onlineSupport from the support window, opens anything.
  const Case cases[] = {
      {"toolbox-portal-local-help", "cloud_status", Ordered::object(), "Command cloud_status not found"},
      {"toolbox-portal-local-help", "open_toolbox_portal", {{"expectedAccount", "42"}, {"page", "help"}},
       "Command open_toolbox_portal not found"},
      {"toolbox-portal-local-help", "toolbox_documents", {{"kind", "help"}}, "[]"},
      {"toolbox-portal-local-announcement", "toolbox_documents", {{"kind", "announcement"}}, "[]"},
      {"toolbox-portal-local-support", "open_toolbox_portal", {{"expectedAccount", "42"}, {"page", "order"}},
       "当前窗口不能打开此工具箱入口。"},
      {"toolbox-portal-local-support", "open_toolbox_portal", {{"expectedAccount", "42"}, {"page", "help"}},
       "当前窗口不能打开此工具箱入口。"},
      {"toolbox-portal-local-support", "open_toolbox_portal", {{"expectedAccount", "42"}, {"page", "onlineSupport"}},
       "null"},
      {"toolbox-portal-order", "toolbox_documents", {{"kind", "help"}}, "Command toolbox_documents not found"},
      {"toolbox-portal-online-support", "open_toolbox_portal",
       {{"expectedAccount", "42"}, {"page", "onlineSupport"}}, "Command open_toolbox_portal not found"},
      {"main", "open_toolbox_portal", {{"expectedAccount", "42"}, {"page", "orders"}},
       "<invalid args>"},
  };
  for (const auto& c : cases) {
    auto reply = command(c.command, c.args, c.label);
    // A marker, not a text to compare: the status and the start of the message are checked, and
    // the rest of the wording is left free.
    if (c.expected == "<invalid args>") {
      EXPECT_EQ(reply.status, 400);
      EXPECT_TRUE(error_text(reply).starts_with("invalid args `page` for command `open_toolbox_portal`"))
          << reply.body;
    } else if (reply.status == 200) {
      EXPECT_EQ(reply.body, c.expected) << c.label << " " << c.command;
    } else {
      EXPECT_EQ(error_text(reply), c.expected) << c.label << " " << c.command;
    }
  }
  // The local labels used above never belonged to open windows, so the single window here comes
  // from the one permitted open.
  EXPECT_EQ(toolbox_labels(), std::vector<std::string>{"toolbox-portal-online-support"});
  const auto support = window("toolbox-portal-online-support");
  EXPECT_EQ(std::get<zarn::shell::SitePage>(support->wanted.page).url, shopdesk::build::online_support_url);
  // The support site gets no script, and so no account or session, unlike the toolbox's own pages.
  // It may move freely within its origin but not leave it or open further windows.
  EXPECT_TRUE(support->wanted.init_scripts.empty());
  EXPECT_FALSE(support->wanted.on_new_window);
  const auto online = *zarn::cloud::parse_url(shopdesk::build::online_support_url);
  EXPECT_TRUE(support->wanted.allow_navigation(online.origin() + "/other/page"));
  EXPECT_FALSE(support->wanted.allow_navigation("https://elsewhere.example/"));
}

TEST_F(PortalCommands, LocalWindowsOpenOnceWithTheirSectionAndStayOnOurPage) {
  // Checked before sign_in(), as the refusal must also leave no window behind.
  EXPECT_EQ(error_text(portal("help")), changed_text) << "nobody signed in";
  EXPECT_TRUE(toolbox_labels().empty());
  sign_in();
  EXPECT_EQ(error_text(portal("help", "main", "43")), changed_text);

  // Help is opened twice on purpose: the label list below must still hold it once, and the second
  // call must show up as operations on the first window.
  ASSERT_EQ(portal("help").body, "null");
  ASSERT_EQ(portal("help").body, "null");
  ASSERT_EQ(portal("support").body, "null");
  EXPECT_EQ(toolbox_labels(),
            (std::vector<std::string>{"toolbox-portal-local-help", "toolbox-portal-local-support"}));
  const auto help = window("toolbox-portal-local-help");
  EXPECT_EQ(help->wanted.title, "帮助");
  EXPECT_EQ(help->wanted.icon_png, program_icon());
  EXPECT_EQ(std::pair(help->wanted.width, help->wanted.height), std::pair(680, 460));
  EXPECT_EQ(std::pair(help->wanted.min_width, help->wanted.min_height), std::pair(420, 320));
  EXPECT_EQ(help->url, "shopdesk://localhost/index.html");
  // The guard in the script keeps the account and section from a frame inside the page and from a
  // page of any other origin. The comparison is exact, so key order and spacing count.
  EXPECT_EQ(help->wanted.init_scripts,
            std::vector<std::string>{R"(if (window.top === window && location.origin === "shopdesk://localhost") )"
                                     R"(window.toolboxWindow = {"account":"42","section":"help"};)"});
  // Creating the window records no operation, so these two, in this order, come from the second
  // open alone.
  EXPECT_EQ(help->operations, (std::vector<std::string>{"unminimize", "focus"})) << "the second open only focuses";
  const auto support = window("toolbox-portal-local-support");
  EXPECT_EQ(support->wanted.title, "客服");
  EXPECT_EQ(std::pair(support->wanted.width, support->wanted.height), std::pair(720, 510));

  // Just the page itself, by either of its two addresses, is allowed. An asset on the same host is
  // refused, and so is the right host with a user name in front of it.
  const std::pair<std::string, bool> targets[] = {
      {"shopdesk://localhost/index.html", true}, {"shopdesk://localhost/", true},
      {"shopdesk://localhost/assets/x.js", false}, {"shopdesk://other/index.html", false},
      {"https://example.com/index.html", false}, {"shopdesk://user@localhost/", false},
  };
  for (const auto& [target, allowed] : targets) EXPECT_EQ(help->wanted.allow_navigation(target), allowed) << target;
  EXPECT_FALSE(help->wanted.on_new_window);

  // Logging out closes the toolbox windows, which were opened for that account, and leaves the
  // main window open.
  EXPECT_EQ(command("desktop_logout", Ordered::object()).body, "null");
  EXPECT_TRUE(toolbox_labels().empty());
  EXPECT_TRUE(window("main").has_value());
}

TEST_F(PortalCommands, SitePagesGetAFreshSessionAndKeepToThePortalPaths) {
  sign_in();
  // Success is also accepted as code 200 and the id as text; sign_in() uses 0 and the number 42.
  // The phone in this reply is the one looked for in the script below.
  script_user_info(200, "42");
  ASSERT_EQ(portal("order").body, "null");
  const auto site = window("toolbox-portal-order");
  ASSERT_TRUE(site);
  EXPECT_EQ(std::get<zarn::shell::SitePage>(site->wanted.page).url, fake.origin() + "/buy/memberPrice?activeTab=1");
  EXPECT_EQ(site->wanted.title, "产品订购");
  EXPECT_EQ(site->wanted.icon_png, program_icon());
  EXPECT_EQ(std::pair(site->wanted.width, site->wanted.height), std::pair(1400, 850));
  EXPECT_EQ(std::pair(site->wanted.min_width, site->wanted.min_height), std::pair(620, 520));
  ASSERT_EQ(site->wanted.init_scripts.size(), 1u);
  const auto& script = site->wanted.init_scripts[0];
  // The script compares the origin before it hands over the session, so the session is tied to the
  // portal's own pages.
  EXPECT_NE(script.find("location.origin !== \"" + fake.origin() + "\""), std::string::npos) << script;
  // The quotes are escaped because the session is JSON held inside a JavaScript string.
  EXPECT_NE(script.find(R"(\"token\":\"tok-5e1b\")"), std::string::npos) << script;
  EXPECT_NE(script.find(R"(\"phone\":\"13800005678\")"), std::string::npos) << script;
  // sign_in() cleared its own requests, so this single one was made by opening the page, with the
  // token from the login.
  const auto info = fake.requests_to(portal_user_info_path);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].header("token"), token);

  // Being on the portal's host is not enough: /buy/ and /recommend/ pages pass, /account/settings
  // does not. Payment hosts are refused in this window; they are left to the payment child below.
  const std::pair<std::string, bool> targets[] = {
      {fake.origin() + "/buy/pay?id=1", true},
      {fake.origin() + "/recommend/center", true},
      {fake.origin() + "/account/settings", false},
      {"https://pay.weixin.qq.com/", false},
  };
  for (const auto& [target, allowed] : targets) EXPECT_EQ(site->wanted.allow_navigation(target), allowed) << target;

  // The one scripted user info reply serves this second open as well. The request count goes from
  // 1 to 2 although no window is created.
  ASSERT_EQ(portal("order").body, "null");
  EXPECT_EQ(fake.requests_to(portal_user_info_path).size(), 2u) << "a fresh session before the existing window is found";
  EXPECT_EQ(window("toolbox-portal-order")->operations, (std::vector<std::string>{"unminimize", "focus"}));

  // Of these three requests only the first may yield a window, so the total is 2: the order window
  // and one child. A late extra window would still break the count of 3 further down.
  request_new_window("toolbox-portal-order", fake.origin() + "/buy/payHtml?orderId=9");
  request_new_window("toolbox-portal-order", fake.origin() + "/elsewhere");
  request_new_window("toolbox-portal-order", "https://pay.weixin.qq.com/");
  auto labels = wait_for_toolbox_windows(2);
  ASSERT_EQ(labels.size(), 2u);
  // The child is picked by elimination, as the order of the labels is not relied on.
  const std::string child_label = labels[0] == "toolbox-portal-order" ? labels[1] : labels[0];
  // "toolbox-portal-" is 15 characters long, so what follows is the child's own id. Comparing it
  // with the parsed result also demands that it is already in the form parse_uuid() returns.
  EXPECT_TRUE(zarn::cloud::parse_uuid(child_label.substr(15)).value_or("") == child_label.substr(15)) << child_label;
  const auto payment = window(child_label);
  EXPECT_EQ(payment->wanted.title, "订单支付");
  EXPECT_EQ(payment->wanted.icon_png, program_icon());
  EXPECT_EQ(std::pair(payment->wanted.width, payment->wanted.height), std::pair(1180, 780));
  // A child starts with the same script as its parent, and so with the same session.
  EXPECT_EQ(payment->wanted.init_scripts, site->wanted.init_scripts);
  // A payment window may go to the payment gateway and back to the portal, but not to other hosts,
  // and it cannot open windows of its own.
  EXPECT_TRUE(payment->wanted.allow_navigation("https://openapi.alipay.com/gateway.do"));
  EXPECT_TRUE(payment->wanted.allow_navigation(fake.origin() + "/buy/pay"));
  EXPECT_FALSE(payment->wanted.allow_navigation("https://example.com/"));
  EXPECT_FALSE(payment->wanted.on_new_window);

  // A child that is not a payment page gets the general title and no leave to visit the payment
  // gateway, so the wider rules follow from the address requested.
  request_new_window("toolbox-portal-order", fake.origin() + "/recommend/center");
  labels = wait_for_toolbox_windows(3);
  ASSERT_EQ(labels.size(), 3u);
  for (const auto& label : labels) {
    if (label == "toolbox-portal-order" || label == child_label) continue;
    const auto child = window(label);
    EXPECT_EQ(child->wanted.title, "Valtmoren跨境工具箱");
    EXPECT_FALSE(child->wanted.allow_navigation("https://openapi.alipay.com/gateway.do"));
  }

  // Children have labels unlike any page's, yet they must be closed by the logout too.
  EXPECT_EQ(command("desktop_logout", Ordered::object()).body, "null");
  EXPECT_TRUE(toolbox_labels().empty());
}

TEST_F(PortalCommands, SiteSessionIsRefusedWithoutTheRightAccount) {
  sign_in();
  struct Case {
    std::string name;
    Ordered code;
    Ordered user_id;
  };
  // Each row breaks one thing: a user other than 42, a failing code with the right user, and a
  // code of the right value but the wrong type. Numeric 0 passes elsewhere, the text "0" does not.
  const Case cases[] = {
      {"another account", 0, 43},
      {"service refused", 500, 42},
      {"code as text", "0", 42},
  };
  for (const auto& c : cases) {
    script_user_info(c.code, c.user_id);
    EXPECT_EQ(error_text(portal("promotion")), "工具箱网页会话已到期，请重新登录客户端后打开。") << c.name;
  }
  // Clears the requests of the loop, so the empty list below proves that a wrong expectedAccount
  // is refused before the service is asked.
  fake.reset();
  EXPECT_EQ(error_text(portal("promotion", "main", "43")), changed_text);
  EXPECT_TRUE(fake.requests_to(portal_user_info_path).empty());
  EXPECT_TRUE(toolbox_labels().empty());
}

TEST_F(PortalCommands, NoticesAreTheFirstFiveOfTheList) {
  Ordered eight = Ordered::array();
  // Eight entries come back although the query asks for five, so the app has to cut the list
  // itself.
  for (int i = 1; i <= 8; ++i) eight.push_back({{"id", i}, {"title", "n" + std::to_string(i)}, {"properties", {1, 3}}});
  struct Case {
    std::string kind;
    Ordered reply;
    std::string expected;  // body, or error text
  };
  Ordered five = Ordered::array();
  // The expected body is the dump of the first five entries, so the order of keys and fields such
  // as properties must come through unchanged.
  for (int i = 0; i < 5; ++i) five.push_back(eight[static_cast<std::size_t>(i)]);
  // What decides is whether data is an array: code 500 with an empty array gives an empty list,
  // while code 0 with null, an object or no data at all is an error.
  const Case cases[] = {
      {"announcement", {{"code", 0}, {"data", eight}}, five.dump()},
      {"help", {{"code", 500}, {"data", Ordered::array()}}, "[]"},
      {"help", {{"code", 0}, {"data", nullptr}}, "未能读取帮助中心列表。"},
      {"help", {{"code", 0}, {"data", Ordered::object()}}, "未能读取帮助中心列表。"},
      {"help", {{"code", 0}}, "未能读取帮助中心列表。"},
  };
  for (const auto& c : cases) {
    // Reset for each case, so exactly one request is seen and its query belongs to this kind.
    help_centre.reset();
    help_centre.script("GET", std::string(notices_path), fake_cloud::json(c.reply));
    auto reply = command("toolbox_documents", {{"kind", c.kind}}, "toolbox-portal-local-help");
    EXPECT_EQ(reply.status == 200 ? reply.body : error_text(reply), c.expected) << c.reply.dump();
    const auto seen = help_centre.requests_to(notices_path);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].query, "projectValue=12&platformValue=8&isWeb=true&noticeType=" +
                                 std::string(c.kind == "help" ? "1" : "3") + "&count=5");
    EXPECT_EQ(seen[0].header("token"), "");
  }
  EXPECT_TRUE(fake.journal().empty()) << "the notices are the help centre's, never the service's";
  // Nested past the readers' bound, the list is no reply at all.
  for (const std::size_t depth : {127uz, 200'000uz}) {
    help_centre.script("GET", std::string(notices_path),
                       fake_cloud::reply(200, R"({"code":0,"data":[)" +
                                                  test_support::nested(depth, test_support::Nesting::Objects) + "]}"));
    EXPECT_EQ(error_text(command("toolbox_documents", {{"kind", "help"}}, "toolbox-portal-local-help")),
              "服务响应格式无效。")
        << depth;
  }
  // An unknown kind fails while the arguments are read, with a message that names the argument.
  EXPECT_TRUE(error_text(command("toolbox_documents", {{"kind", "news"}}, "toolbox-portal-local-help"))
                  .starts_with("invalid args `kind`"));
}

TEST_F(PortalCommands, ArticlesAndDestinationsOpenOnlyTheirFixedAddresses) {
  const std::string host = zarn::cloud::parse_url(shopdesk::build::help_origin)->host;
  const std::string article = "https://" + host + "/front/docDetail/540";
  EXPECT_EQ(command("open_toolbox_article", {{"url", article}}, "toolbox-portal-local-help").body, "null");
  // Each address differs from the accepted one in a single respect: a query, a port, or http in
  // place of https.
  for (const std::string& refused : {article + "?x=1", "https://" + host + ":8443/front/docDetail/540",
                                    "http://" + host + "/front/docDetail/540"})
    EXPECT_EQ(error_text(command("open_toolbox_article", {{"url", refused}}, "toolbox-portal-local-download")),
              "该内容没有可打开的工具箱原文链接。")
        << refused;
  for (const char* destination : {"platformPlugin", "temuSeller", "semiTemuSeller", "sheinSeller"})
    EXPECT_EQ(command("open_toolbox_destination", {{"destination", destination}}, "toolbox-portal-local-download").body,
              "null");
  // The whole list is compared, which also proves that none of the refused articles was opened.
  // The plugin archive comes from the service's origin, the three seller sites from the build
  // settings.
  EXPECT_EQ(app_->opener().opened(),
            (std::vector<std::string>{article,
                                      fake.origin() + "/platformPlugin/platform-plugin-dist.zip",
                                      std::string(shopdesk::build::seller_centre_url),
                                      std::string(shopdesk::build::semi_seller_url),
                                      std::string(shopdesk::build::shein_seller_url)}));
}

TEST_F(PortalCommands, DownloadsOpenTheInstallerOrTheLatestPlugin) {
  // The installer needs no login, the plugin does. The journal is empty after both, so the plugin
  // was refused before its version was asked for.
  EXPECT_EQ(command("open_guide_download", {{"kind", "client"}}).body, "null") << "nobody signed in";
  EXPECT_EQ(error_text(command("open_guide_download", {{"kind", "plugin"}, {"browser", "chrome"}})),
            "请先登录Valtmoren跨境工具箱。");
  EXPECT_TRUE(fake.journal().empty());
  sign_in();

  const std::string plugin_base = std::string(shopdesk::build::download_origin) +
                                  "/qtrp-plugin/Temu%E5%85%A8%E6%89%98-Valtmoren%E8%B7%A8%E5%A2%83%E5%B7%A5%E5%85%B7"
                                  "%E7%AE%B1-%E6%97%A0%E9%9C%80%E8%A7%A3%E5%8E%8B";
  struct Case {
    Ordered reply;
    std::string expected;  // the address opened, or the error text
  };
  // The version goes into the address as received, so "v2.3.4" keeps its v, while "2.3" is refused
  // for want of a third part. A number is treated as no version found, and so is code 200, which
  // the user info reply may carry. Code 20004 gets the message about an expired login.
  const Case cases[] = {
      {{{"code", 0}, {"data", {{"temu", "v2.3.4"}}}}, plugin_base + "v2.3.4.zip"},
      {{{"code", 0}, {"data", {{"temu", "2.3.4"}}}}, plugin_base + "2.3.4.zip"},
      {{{"code", 0}, {"data", {{"temu", "2.3"}}}}, "TEMU 全托插件版本无效，请稍后重试。"},
      {{{"code", 0}, {"data", {{"temu", 5}}}}, "未查到 TEMU 全托插件版本，请稍后重试。"},
      {{{"code", 200}, {"data", {{"temu", "2.3.4"}}}}, "未查到 TEMU 全托插件版本，请稍后重试。"},
      {{{"code", 20004}}, "工具箱登录已失效，请重新登录后下载插件。"},
  };
  for (const auto& c : cases) {
    fake.reset();
    fake.script("POST", std::string(version_path), fake_cloud::json(c.reply));
    // The opener's list keeps growing over the test, starting with the installer, so each case
    // compares against its own starting size: one more on success, unchanged on refusal.
    const auto before = app_->opener().opened().size();
    auto reply = command("open_guide_download", {{"kind", "plugin"}, {"browser", "edge"}});
    if (reply.status == 200) {
      ASSERT_EQ(app_->opener().opened().size(), before + 1);
      EXPECT_EQ(app_->opener().opened().back(), c.expected);
    } else {
      EXPECT_EQ(error_text(reply), c.expected) << c.reply.dump();
      EXPECT_EQ(app_->opener().opened().size(), before);
    }
    const auto seen = fake.requests_to(version_path);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("token"), token);
    EXPECT_EQ(seen[0].body, "");
  }
  // The installer was opened first, before any plugin. Its address takes the origin alone from the
  // update feed's address and puts a fixed path after it.
  EXPECT_EQ(app_->opener().opened().front(), zarn::cloud::parse_url(shopdesk::build::update_feed_url)->origin() +
                                                 "/desktop-updates/shopdesk-x64-setup.exe");
  // chrome and edge were accepted as arguments above; any refusal there came later, from the login
  // or the version.
  EXPECT_TRUE(error_text(command("open_guide_download", {{"kind", "plugin"}, {"browser", "firefox"}}))
                  .starts_with("invalid args `browser`"));
}

}  // namespace
