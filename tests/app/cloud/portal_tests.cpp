// The portal's address rules and scripts: navigation tests of each kind of
// window, the toolbox site base, the allow-list, the session and local
// window scripts, the article test and the download addresses.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cloud/portal.hpp"
#include "cloud/toolbox_links.hpp"
#include "cloud/url.hpp"
#include "shopdesk/build_settings.hpp"
#include "temp_state.hpp"

namespace {

using namespace zarn::cloud;

struct UrlCase {
  std::string url;
  std::string reference;
  bool expected;
};

TEST(PortalNavigation, SameOriginNeedsSchemeHostPortAndNoCredentials) {
  const UrlCase cases[] = {
      {"https://t.example/buy/pay", "https://t.example", true},
      {"https://T.Example:443/any/where?q=1#f", "https://t.example", true},
      {"https://t.example:8443/buy/pay", "https://t.example", false},
      {"http://t.example/buy/pay", "https://t.example", false},
      {"https://t.example.evil/buy/pay", "https://t.example", false},
      {"https://user@t.example/buy/pay", "https://t.example", false},
      {"https://:secret@t.example/buy/pay", "https://t.example", false},
      {"https://user:secret@t.example/buy/pay", "https://t.example", false},
      {"/buy/pay", "https://t.example", false},
      {"https://t.example/buy pay", "https://t.example", false},
      {"https://t.example/buy/pay", "not a url", false},
      {"shopdesk://localhost/", "shopdesk://localhost/index.html", true},
      {"shopdesk://other/index.html", "shopdesk://localhost/index.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_origin_url(c.url, c.reference), c.expected) << c.url;
}

TEST(PortalNavigation, PortalPagesAreSixExactPathsOnTheSite) {
  const UrlCase cases[] = {
      {"https://t.example/buy/pay", "https://t.example", true},
      {"https://t.example/buy/payHtml?orderId=7", "https://t.example", true},
      {"https://t.example/tool/toolEntry", "https://t.example", true},
      {"https://t.example/buy/memberPrice?activeTab=1", "https://t.example", true},
      {"https://t.example/recommend/center", "https://t.example", true},
      {"https://t.example/buy/limitConsume", "https://t.example", true},
      {"https://t.example/buy/pay/", "https://t.example", false},
      {"https://t.example/buy", "https://t.example", false},
      {"https://t.example/", "https://t.example", false},
      {"https://t.example/Buy/Pay", "https://t.example", false},
      {"https://other.example/buy/pay", "https://t.example", false},
      {"https://u:p@t.example/buy/pay", "https://t.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_portal_page(c.url, c.reference), c.expected) << c.url;
}

TEST(PortalNavigation, PaymentPagesAreHttpsOnThePaymentHostsOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"https://pay.weixin.qq.com/index.php/x", true},
      {"https://alipay.com/", true},
      {"https://openapi.alipay.com/gateway.do?x=1", true},
      {"https://www.tenpay.com/cgi-bin/pay", true},
      {"https://PAY.WEIXIN.QQ.COM/", true},
      {"https://alipay.com:443/", true},
      {"https://evilalipay.com/", false},
      {"https://alipay.com.evil.example/", false},
      {"https://weixin.qq.com/", false},
      {"http://alipay.com/", false},
      {"https://alipay.com:8443/", false},
      {"https://user@alipay.com/", false},
      {"https://:pw@alipay.com/", false},
      {"alipay.com", false},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(is_payment_page(url), expected) << url;
}

// A build with the built-in addresses and no test seam: the production
// login's user service gives the production site.
TEST(PortalSite, TheBuiltInProductionUserServiceGivesTheSite) {
  test_support::set_env("SHOPDESK_TEST_SERVICE_ORIGIN", std::nullopt);
  const auto endpoints = service_endpoints("production");
  ASSERT_TRUE(endpoints) << endpoints.error();
  auto base = toolbox_site_base(endpoints->user_base_url);
  EXPECT_EQ(base ? *base : base.error(), std::string(shopdesk::build::service_origin));
}

TEST(PortalSite, OnlyTheTwoToolboxOriginsGiveASiteBase) {
  test_support::set_env("SHOPDESK_TEST_SERVICE_ORIGIN", "http://127.0.0.1:4567");
  const std::string test_origin(shopdesk::build::test_service_origin);
  struct Case {
    std::string user_base;
    std::string expected;  // the base, or the error text
  };
  const Case cases[] = {
      {"http://127.0.0.1:4567/api/tool_api/user", "http://127.0.0.1:4567"},
      {test_origin + "/api/tool_api/user", test_origin},
      {"http://127.0.0.1:4568/api/tool_api/user", std::string(toolbox_site_unconfigured_text)},
      {"http://localhost:4567/api/tool_api/user", std::string(toolbox_site_unconfigured_text)},
      {"https://127.0.0.1:4567/api/tool_api/user", std::string(toolbox_site_unconfigured_text)},
      {"::not a url", std::string(toolbox_service_url_invalid_text)},
      {"", std::string(toolbox_service_url_invalid_text)},
  };
  for (const auto& c : cases) {
    auto base = toolbox_site_base(c.user_base);
    EXPECT_EQ(base ? *base : base.error(), c.expected) << c.user_base;
  }
  test_support::set_env("SHOPDESK_TEST_SERVICE_ORIGIN", std::nullopt);
}

TEST(PortalSite, SessionScriptStoresTheUserStoreOnceAsJsonText) {
  const Json info = {{"userId", 42}, {"phone", "138"}, {"name", "李"}};
  EXPECT_EQ(portal_session_script("https://t.example", "tok", info),
            R"JS((() => {
            if (window.top !== window || location.origin !== "https://t.example") return;
            const paths = ['/recommend/center', '/buy/memberPrice', '/buy/pay', '/buy/limitConsume', '/buy/payHtml'];
            if (!paths.includes(location.pathname) || sessionStorage.getItem('desktop-toolbox-session')) return;
            localStorage.setItem('userStore', "{\"phone\":\"138\",\"recommendTemplatePrivilege\":[],\"showLogin\":false,\"token\":\"tok\",\"tokenKey\":\"Authorization\",\"userInfo\":{\"name\":\"李\",\"phone\":\"138\",\"userId\":42}}");
            sessionStorage.setItem('desktop-toolbox-session', '1');
        })();)JS");
  const auto without_phone = portal_session_script("https://t.example", "t\"k", Json{{"userId", "42"}});
  EXPECT_NE(without_phone.find(R"(\"phone\":null,)"), std::string::npos) << without_phone;
  EXPECT_NE(without_phone.find(R"(\"token\":\"t\\\"k\")"), std::string::npos) << without_phone;
}

TEST(PortalSite, LocalWindowScriptSetsTheSectionForTheAccount) {
  EXPECT_EQ(local_window_script("shopdesk://localhost", "42", "help"),
            R"(if (window.top === window && location.origin === "shopdesk://localhost") )"
            R"(window.toolboxWindow = {"account":"42","section":"help"};)");
}

TEST(PortalAllowList, EachLocalWindowReachesOnlyItsCommands) {
  struct Case {
    std::string label;
    std::string command;
    bool allowed;
  };
  const Case cases[] = {
      {"toolbox-portal-local-help", "toolbox_documents", true},
      {"toolbox-portal-local-help", "open_toolbox_article", true},
      {"toolbox-portal-local-help", "open_toolbox_portal", false},
      {"toolbox-portal-local-announcement", "record_user_action", true},
      {"toolbox-portal-local-support", "open_toolbox_portal", true},
      {"toolbox-portal-local-support", "toolbox_documents", false},
      {"toolbox-portal-local-download", "open_guide_download", true},
      {"toolbox-portal-local-download", "open_toolbox_destination", true},
      {"toolbox-portal-local-download", "toolbox_documents", false},
      {"toolbox-portal-local-helpx", "toolbox_documents", false},
      {"toolbox-portal-local-", "record_user_action", false},
      {"toolbox-portal-order", "record_user_action", false},
      {"toolbox-portal-online-support", "open_toolbox_portal", false},
      {"main", "toolbox_documents", false},
  };
  for (const auto& c : cases) EXPECT_EQ(toolbox_window_allows(c.label, c.command), c.allowed) << c.label << " " << c.command;
}

TEST(ToolboxLinks, OnlyPlainArticlesAndTheExactStartPageOpen) {
  const std::string host = parse_url(shopdesk::build::help_origin)->host;
  const std::string start = help_centre_start_page();
  EXPECT_EQ(start, "https://" + host +
                       "/front/helpCenterDetail/text/799?programId=803&projectId=12&projectName=Valtmoren"
                       "%E8%B7%A8%E5%A2%83%E5%B7%A5%E5%85%B7%E7%AE%B1&label=%E6%96%87%E6%9C%AC%E5%B8%AE%E5%8A%A9");
  const std::string article = "https://" + host + "/front/docDetail/540";
  const std::pair<std::string, bool> cases[] = {
      {article, true},
      {"https://" + host + "/front/docDetail/771", true},
      {"HTTPS://" + host + "/front/docDetail/771", true},
      {start, true},
      {"https://" + host +
           "/front/helpCenterDetail/text/799?projectId=12&programId=803&projectName=Valtmoren"
           "%E8%B7%A8%E5%A2%83%E5%B7%A5%E5%85%B7%E7%AE%B1&label=%E6%96%87%E6%9C%AC%E5%B8%AE%E5%8A%A9",
       false},
      {article + "?from=list", false},
      {article + "?", false},
      {article + "#top", false},
      {"https://" + host + ":8443/front/docDetail/540", false},
      {"http://" + host + "/front/docDetail/540", false},
      {"https://user@" + host + "/front/docDetail/540", false},
      {"https://" + host + "/front/docDetail/", false},
      {"https://" + host + "/front/docDetail/54a", false},
      {"https://" + host + "/front/docDetail/540/", false},
      {"https://other.example/front/docDetail/540", false},
      {"https://" + host + ".evil.example/front/docDetail/540", false},
      {"/front/docDetail/540", false},
      {"", false},
  };
  for (const auto& [url, opens] : cases) {
    auto checked = help_document_url(url);
    EXPECT_EQ(checked.has_value(), opens) << url;
    if (!checked) {
      EXPECT_EQ(checked.error(), article_refused_text);
    }
  }
}

TEST(ToolboxLinks, DownloadAddressesKeepTheVersionAsReceived) {
  const std::string download(shopdesk::build::download_origin);
  const std::string stem = "/qtrp-plugin/Temu%E5%85%A8%E6%89%98-Valtmoren%E8%B7%A8%E5%A2%83%E5%B7%A5%E5%85%B7%E7%AE%B1-"
                           "%E6%97%A0%E9%9C%80%E8%A7%A3%E5%8E%8B";
  struct Case {
    std::optional<std::string_view> version;
    std::string expected;
  };
  const Case cases[] = {
      {"1.4.2", download + stem + "1.4.2.zip"},
      {"v1.4.2", download + stem + "v1.4.2.zip"},
      {"1.4", std::string(plugin_version_invalid_text)},
      {"1.4.2.zip", std::string(plugin_version_invalid_text)},
      {"", std::string(plugin_version_invalid_text)},
      {std::nullopt, std::string(plugin_version_invalid_text)},
  };
  for (const auto& c : cases) {
    auto url = guide_download_url(model::DownloadKind::Plugin, c.version);
    EXPECT_EQ(url ? *url : url.error(), c.expected) << c.version.value_or("<none>");
  }

  // The installer lies on the host of the update feed; only https is opened.
  const std::pair<std::string, std::string> installers[] = {
      {"https://updates.example.test/desktop-updates/latest.json",
       "https://updates.example.test/desktop-updates/shopdesk-x64-setup.exe"},
      {"https://updates.example.test:8443/desktop-updates/latest.json",
       "https://updates.example.test:8443/desktop-updates/shopdesk-x64-setup.exe"},
      {"http://127.0.0.1:4567/desktop-updates/latest.json", std::string(download_url_invalid_text)},
  };
  for (const auto& [feed, expected] : installers) {
    test_support::set_env("SHOPDESK_TEST_UPDATE_FEED_URL", feed.c_str());
    auto url = guide_download_url(model::DownloadKind::Client, std::nullopt);
    EXPECT_EQ(url ? *url : url.error(), expected) << feed;
  }
  test_support::set_env("SHOPDESK_TEST_UPDATE_FEED_URL", std::nullopt);
}

}  // namespace

namespace {

TEST(QueryString, KeepsTheOrderAndEncodesEveryByteButTheUnreserved) {
  const struct {
    std::vector<zarn::cloud::QueryPair> pairs;
    std::string expected;
  } cases[] = {
      {{}, ""},
      {{{"a", "1"}}, "?a=1"},
      {{{"b", "x y"}, {"a", ""}}, "?b=x%20y&a="},
      {{{"q", "A-z_0.9~"}}, "?q=A-z_0.9~"},
      {{{"q", "&=?/+#%"}}, "?q=%26%3D%3F%2F%2B%23%25"},
      {{{"名", "店"}}, "?%E5%90%8D=%E5%BA%97"},
  };
  for (const auto& c : cases) EXPECT_EQ(zarn::cloud::query_string(c.pairs), c.expected);
}

TEST(PercentEncode, KeepsTheUnreservedCharactersAndWritesEveryOtherByteAsUpperCaseHex) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b/c?d#e&f=g+h%i", "a%20b%2Fc%3Fd%23e%26f%3Dg%2Bh%25i"},
      {"文本帮助", "%E6%96%87%E6%9C%AC%E5%B8%AE%E5%8A%A9"},
      {"a\0b"s, "a%00b"},
      {"\xff\x7f", "%FF%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(zarn::cloud::percent_encode(c.text), c.expected) << c.text;
}

}  // namespace
