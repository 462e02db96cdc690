// The request layer against the fake cloud: request ids, endpoints, the
// log lines of each exchange, the body cap, code readings and failures.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cloud_fixture.hpp"
#include "deep_json.hpp"

namespace {

using namespace zarn::cloud;
using cloud_test::CloudTest;
using cloud_test::error_of;
using zarn::app::LogLevel;

class RequestLayer : public CloudTest {
 protected:
  std::shared_ptr<HttpTransport> client() {
    auto built = build_http_client();
    EXPECT_TRUE(built.has_value());
    return *built;
  }
  HttpRequest get(std::string path) { return make_request("GET", fake.origin() + path); }
  std::vector<cloud_test::LogLine> response_lines() const { return log.starting("event=http_response"); }
};

HttpRequest with_header(HttpRequest request, std::string name, std::string value) {
  request.headers.push_back(Header{std::move(name), std::move(value)});
  return request;
}

TEST(NormalizedEndpoint, PiecesAreReplacedByRule) {
  struct Case {
    std::string_view path, expected;
  };
  const std::string letters40(40, 'a');
  const std::string letters41(41, 'a');
  const std::string long40 = "/x/" + letters40;
  const std::string long41 = "/x/" + letters41;
  const Case cases[] = {
      {"/", "/"},
      {"/api/tool_api/user/getUserInfo", "/api/tool_api/user/getUserInfo"},
      {"/api/multistore_api/v1/temu-multistore/shops", "/api/multistore_api/v1/temu-multistore/shops"},
      {"/api/multistore_api/v1/temu-multistore/shops/12345", "/api/multistore_api/v1/temu-multistore/shops/:value"},
      {"/tasks/0F8FAD5B-D9CB-469F-A165-70867728950E/result", "/tasks/:id/result"},
      {"/tasks/0f8fad5bd9cb469fa16570867728950e", "/tasks/:id"},
      {long40, long40},
      {long41, "/x/:value"},
      {"/files/report.pdf", "/files/:value"},
      {"/a/%41b/~c/é", "/a/:value/:value/:value"},
      {"/trailing/", "/trailing/"},
      {"/a//b", "/a//b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalized_endpoint(c.path), c.expected) << c.path;
}

TEST_F(RequestLayer, RequestIdIsKeptOnlyWhenItIsAUuid) {
  struct Case {
    std::optional<std::string> supplied;
    std::optional<std::string> kept;  // none: a new id
  };
  const Case cases[] = {
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"0F8FAD5BD9CB469FA16570867728950E", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"not-a-uuid", std::nullopt},
      {"0f8fad5b-d9cb-469f-a165-70867728950\xc3\xa9", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  fake.script("GET", "/ping", fake_cloud::json({{"code", 0}}));
  auto http = client();
  for (const auto& c : cases) {
    fake.reset();
    fake.script("GET", "/ping", fake_cloud::json({{"code", 0}}));
    log.clear();
    auto request = get("/ping");
    if (c.supplied) request.headers.push_back(Header{"x-request-id", *c.supplied});
    ASSERT_TRUE(send_and_read_json(*http, request).has_value());
    const auto seen = fake.journal().at(0).header("X-Request-Id");
    if (c.kept) {
      EXPECT_EQ(seen, *c.kept);
    } else {
      ASSERT_EQ(seen.size(), 36u);
      EXPECT_EQ(seen[14], '4') << "version 4";
      EXPECT_EQ(parse_uuid(seen), seen) << "lower-case hyphenated";
    }
    const auto sent = log.starting("event=http_request");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message,
              "event=http_request direction=desktop_to_server request_id=" + seen + " method=GET endpoint=/ping");
  }
}

TEST_F(RequestLayer, RepliesAreReadAndLoggedOnce) {
  struct Case {
    std::string name;
    fake_cloud::Reply reply;
    std::optional<std::string_view> error;
    std::string line_tail;  // after "endpoint=/r "
    LogLevel level;
  };
  const Case cases[] = {
      {"404 page", fake_cloud::html(404), http_failed_text, "http_status=404 outcome=http_error", LogLevel::Warn},
      {"500 page", fake_cloud::html(500), http_failed_text, "http_status=500 outcome=http_error", LogLevel::Warn},
      {"redirect", fake_cloud::html(302), http_failed_text, "http_status=302 outcome=http_error", LogLevel::Warn},
      {"no content", fake_cloud::reply(204, ""), body_not_json_text,
       "http_status=204 business_code=None outcome=invalid_response", LogLevel::Warn},
      {"not json", fake_cloud::reply(200, "<html>"), body_not_json_text,
       "http_status=200 business_code=None outcome=invalid_response", LogLevel::Warn},
      {"exactly the cap", fake_cloud::json_of_size(reply_body_limit), std::nullopt,
       "http_status=200 business_code=Some(0) outcome=received", LogLevel::Info},
      {"one byte over", fake_cloud::json_of_size(reply_body_limit + 1), body_too_large_text,
       "http_status=200 business_code=None outcome=invalid_response", LogLevel::Warn},
      {"string zero", fake_cloud::json({{"code", "0"}}), std::nullopt,
       "http_status=200 business_code=Some(0) outcome=received", LogLevel::Info},
      {"signed string", fake_cloud::json({{"code", "-7"}}), std::nullopt,
       "http_status=200 business_code=Some(-7) outcome=business_error", LogLevel::Warn},
      {"plus string", fake_cloud::json({{"code", "+5"}}), std::nullopt,
       "http_status=200 business_code=Some(5) outcome=business_error", LogLevel::Warn},
      {"two signs", fake_cloud::json({{"code", "+-5"}}), std::nullopt,
       "http_status=200 business_code=None outcome=received", LogLevel::Info},
      {"sign alone", fake_cloud::json({{"code", "-"}}), std::nullopt,
       "http_status=200 business_code=None outcome=received", LogLevel::Info},
      {"code 200", fake_cloud::json({{"code", 200}}), std::nullopt,
       "http_status=200 business_code=Some(200) outcome=business_error", LogLevel::Warn},
      {"fraction", fake_cloud::json({{"code", 1.5}}), std::nullopt,
       "http_status=200 business_code=None outcome=received", LogLevel::Info},
      {"no code", fake_cloud::json({{"data", 1}}), std::nullopt, "http_status=200 business_code=None outcome=received",
       LogLevel::Info},
      {"array", fake_cloud::json(nlohmann::ordered_json::array({1, 2})), std::nullopt,
       "http_status=200 business_code=None outcome=received", LogLevel::Info},
  };
  auto http = client();
  for (const auto& c : cases) {
    fake.script("GET", "/r", c.reply);
    log.clear();
    auto read = send_and_read_json(*http, get("/r"));
    if (c.error) {
      EXPECT_EQ(error_of(read), *c.error) << c.name;
    } else {
      EXPECT_TRUE(read.has_value()) << c.name;
    }
    const auto lines = response_lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const auto& m = lines[0].message;
    const auto tail_at = m.find("endpoint=/r ");
    ASSERT_NE(tail_at, std::string::npos) << m;
    const auto elapsed_at = m.find(" elapsed_ms=");
    EXPECT_EQ(m.substr(tail_at + 12, elapsed_at - tail_at - 12), c.line_tail) << c.name;
    EXPECT_EQ(lines[0].level, c.level) << c.name;
    EXPECT_EQ(lines[0].target, "desktop_server_requests");
  }
}

// A body nested past 128 levels is no reply, wherever the nesting sits and
// however far it goes within the body cap; one 128 deep still reads whole. On a small stack, so that a reply let through to a
// recursive copy or dump would end the run here.
TEST_F(RequestLayer, RepliesNestedPastTheBoundAreInvalid) {
  using test_support::Nesting;
  using test_support::nested;
  // The envelope and `items` hold three of the levels.
  const auto items = [](std::size_t depth, Nesting kind) {
    return R"({"code":0,"data":{"items":[)" + nested(depth - 3, kind) + "]}}";
  };
  struct Case {
    std::string name;
    std::string body;
    bool reads;
  };
  const Case cases[] = {
      {"arrays 128 deep", nested(128, Nesting::Arrays), true},
      {"arrays 129 deep", nested(129, Nesting::Arrays), false},
      {"arrays 200,000 deep", nested(200'000, Nesting::Arrays), false},
      {"objects 128 deep", nested(128, Nesting::Objects), true},
      {"objects 129 deep", nested(129, Nesting::Objects), false},
      {"objects 200,000 deep", nested(200'000, Nesting::Objects), false},
      {"data.items 128 deep", items(128, Nesting::Arrays), true},
      {"data.items 129 deep", items(129, Nesting::Objects), false},
      {"data.items arrays 200,000 deep", items(200'000, Nesting::Arrays), false},
      {"data.items objects 200,000 deep", items(200'000, Nesting::Objects), false},
  };
  auto http = client();
  test_support::on_small_stack([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_LE(c.body.size(), reply_body_limit);
      fake.script("GET", "/r", fake_cloud::reply(200, c.body));
      log.clear();
      const auto read = send_and_read_json(*http, get("/r"));
      const auto lines = response_lines();
      ASSERT_EQ(lines.size(), 1u);
      if (c.reads) {
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(read->dump(), c.body);
        EXPECT_NE(lines[0].message.find(" outcome=received "), std::string::npos) << lines[0].message;
      } else {
        EXPECT_EQ(error_of(read), body_not_json_text);
        EXPECT_NE(lines[0].message.find(" business_code=None outcome=invalid_response "), std::string::npos)
            << lines[0].message;
      }
    }
  });
}

TEST_F(RequestLayer, CodeReadingsDifferBetweenTheTwoServices) {
  struct Case {
    nlohmann::ordered_json reply;
    bool success;
    std::optional<std::string_view> envelope_error;  // none: data
  };
  const Case cases[] = {
      {{{"code", 0}, {"data", {{"a", 1}}}}, true, std::nullopt},
      {{{"code", 0}}, true, std::nullopt},
      {{{"code", 200}}, true, envelope_failed_text},
      {{{"code", "0"}}, false, envelope_failed_text},
      {{{"code", 400}}, false, "服务未接受配置，请检查名称、店铺、范围和触发时间。"},
      {{{"code", 20004}}, false, "工具箱登录已失效，请退出后重新登录。"},
      {{{"code", 46102}}, false, "设备授权已失效，请重新授权。"},
      {{{"code", 46106}}, false, envelope_failed_text},
      {{{"code", 46112}}, false, "请重新登录工具箱以恢复本机授权。"},
      {{{"code", 46108}, {"msg", "<b>shown?</b>"}}, false, "名称已存在，请更换。"},
      {{{"msg", "none"}}, false, envelope_failed_text},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_success_code(c.reply), c.success) << c.reply.dump();
    const auto data = read_envelope_data(c.reply);
    if (c.envelope_error) {
      EXPECT_EQ(error_of(data), *c.envelope_error) << c.reply.dump();
    } else {
      ASSERT_TRUE(data.has_value()) << c.reply.dump();
      EXPECT_EQ(*data, c.reply.contains("data") ? c.reply["data"] : Json(nullptr));
    }
  }
}

TEST(ReplyUserId, OnlyPositiveDecimalIdsCount) {
  struct Case {
    nlohmann::ordered_json reply;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {{{"data", {{"userId", 42}}}}, "42"},
      {{{"data", {{"userId", "0042"}}}}, "42"},
      {{{"data", {{"userId", "+7"}}}}, "7"},
      {{{"data", {{"userId", 0}}}}, std::nullopt},
      {{{"data", {{"userId", -3}}}}, std::nullopt},
      {{{"data", {{"userId", "12a"}}}}, std::nullopt},
      {{{"data", {{"userId", 1.5}}}}, std::nullopt},
      {{{"data", {{"userId", "18446744073709551616"}}}}, std::nullopt},
      {{{"data", {{"userId", " 5"}}}}, std::nullopt},
      {{{"code", 0}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_user_id(c.reply), c.id) << c.reply.dump();
}

TEST_F(RequestLayer, TransportFailuresAreClassified) {
  auto http = client();
  struct Case {
    std::string name;
    std::string url;
    std::string outcome;
    LoginCheckStatus check;
  };
  fake.script("GET", "/slow", fake_cloud::delayed(fake_cloud::reply(200, "{}"), std::chrono::seconds(11)));
  const Case cases[] = {
      {"refused", fake_cloud::refused_origin() + "/x", "connection_failed", LoginCheckStatus::TransportFailed},
      {"never answers", fake.origin() + "/slow", "timeout", LoginCheckStatus::Timeout},
  };
  for (const auto& c : cases) {
    log.clear();
    EXPECT_EQ(error_of(send_and_read_json(*http, make_request("GET", c.url))),
              transport_failed_text)
        << c.name;
    const auto lines = response_lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].message.find(" outcome=" + c.outcome + " elapsed_ms="), std::string::npos)
        << lines[0].message;
    EXPECT_EQ(lines[0].level, LogLevel::Warn);
    if (c.name == "refused") {
      const auto check = send_check_request(*http, make_request("GET", c.url));
      EXPECT_EQ(std::get<LoginCheckStatus>(check), c.check) << c.name;
    }
  }
}

TEST_F(RequestLayer, CheckRequestsMapExchangeFailures) {
  auto http = client();
  struct Case {
    fake_cloud::Reply reply;
    std::optional<LoginCheckStatus> status;
  };
  const Case cases[] = {
      {fake_cloud::html(404), LoginCheckStatus::HttpFailure},
      {fake_cloud::json_of_size(reply_body_limit + 1), LoginCheckStatus::InvalidResponse},
      {fake_cloud::reply(200, "nope"), LoginCheckStatus::InvalidResponse},
      {fake_cloud::json({{"code", 20004}}), std::nullopt},
  };
  for (const auto& c : cases) {
    fake.script("GET", "/c", c.reply);
    log.clear();
    const auto result = send_check_request(*http, get("/c"));
    if (c.status) {
      EXPECT_EQ(std::get<LoginCheckStatus>(result), *c.status);
    } else {
      EXPECT_EQ(std::get<Json>(result).at("code"), 20004);
    }
    EXPECT_EQ(response_lines().size(), 1u);
  }
}

TEST_F(RequestLayer, UnbuildableRequestsAreNeverSent) {
  auto http = client();
  struct Case {
    std::string name;
    HttpRequest request;
  };
  const Case cases[] = {
      {"plain http off loopback", make_request("GET", "http://example.com/x")},
      {"no scheme", make_request("GET", "127.0.0.1/x")},
      {"header injection", with_header(make_request("GET", fake.origin() + "/x"), "token", "a\r\nX-Evil: 1")},
      {"space in url", make_request("GET", fake.origin() + "/a b")},
  };
  for (const auto& c : cases) {
    log.clear();
    EXPECT_EQ(error_of(send_and_read_json(*http, c.request)), transport_failed_text) << c.name;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].message, "event=http_request direction=desktop_to_server stage=build_failed");
    EXPECT_EQ(lines[0].level, LogLevel::Warn);
  }
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(RequestLayer, QueryOrderAndJsonBodyReachTheService) {
  auto http = client();
  fake.script("POST", "/p", fake_cloud::json({{"code", 0}}));
  auto request = json_request("POST", fake.origin() + "/p?z=1&a=2", Json{{"b", 1}, {"a", 2}});
  ASSERT_TRUE(send_and_read_json(*http, request).has_value());
  const auto seen = fake.journal().at(0);
  EXPECT_EQ(seen.query, "z=1&a=2");
  EXPECT_EQ(seen.body, R"({"b":1,"a":2})");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("User-Agent"), "");
  EXPECT_TRUE(log.starting("event=http_request").at(0).message.ends_with(" endpoint=/p"));
}

// The one client of the process serves the blocking pool's threads at once:
// each send has a handle of its own, and a handle a finished send gave back
// serves the next one without carrying anything of the last.
TEST_F(RequestLayer, ConcurrentSendsEachGetTheirOwnReply) {
  constexpr int threads = 8;
  constexpr int rounds = 6;
  const auto path = [](int t) { return "/t/" + std::to_string(t); };
  for (int t = 0; t < threads; ++t) fake.script("POST", path(t), fake_cloud::json({{"code", 0}, {"data", t}}));
  auto http = client();
  std::vector<std::vector<std::string>> wrong(threads);
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t)
    senders.emplace_back([&, t] {
      auto& mine = wrong[static_cast<std::size_t>(t)];
      for (int round = 0; round < rounds; ++round) {
        const Json body{{"from", t}, {"round", round}};
        auto read = send_and_read_json(*http, json_request("POST", fake.origin() + path(t), body));
        if (!read || (*read)["data"] != t) mine.push_back(read ? read->dump() : read.error());
      }
    });
  for (auto& sender : senders) sender.join();
  for (int t = 0; t < threads; ++t) {
    const auto& mine = wrong[static_cast<std::size_t>(t)];
    EXPECT_TRUE(mine.empty()) << "thread " << t << ": " << mine.front();
    const auto seen = fake.requests_to(path(t));
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(rounds)) << "thread " << t;
    for (const auto& request : seen) EXPECT_EQ(Json::parse(request.body)["from"], t);
  }
  // Later sends on the handles the others left, bodyless and of another method.
  fake.script("GET", "/after", fake_cloud::json({{"code", 0}, {"data", "after"}}));
  auto after = send_and_read_json(*http, get("/after"));
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ((*after)["data"], "after");
  EXPECT_EQ(fake.requests_to("/after").at(0).body, "");
}

TEST(HttpCellTest, AFailedBuildIsFinal) {
  std::atomic<int> builds = 0;
  HttpCell cell([&]() -> Result<std::shared_ptr<HttpTransport>> {
    ++builds;
    return std::unexpected(std::string("boom"));
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(error_of(cell.get()), client_build_failed_text);
  EXPECT_EQ(builds.load(), 1);
}

TEST_F(RequestLayer, EnvironmentsAndMultistoreBases) {
  EXPECT_EQ(service_endpoints("production")->user_base_url, user_base());
  EXPECT_EQ(service_endpoints("production")->multistore_base_url, multistore_base());
  for (std::string_view name : {"Production", "PRODUCTION", "production ", "test", ""})
    EXPECT_EQ(error_of(service_endpoints(name)), production_only_text) << name;

  struct Case {
    std::string typed;
    std::optional<std::string> normalised;
  };
  const Case cases[] = {
      {multistore_base(), multistore_base()},
      {multistore_base() + "/", multistore_base()},
      {"  http://127.0.0.1:8098/multistore_api//  ", std::string(local_multistore_base)},
      {"\xe3\x80\x80http://127.0.0.1:6001/api/multistore_api\t", std::string(local_multistore_base)},
      {"HTTP://127.0.0.1:6001/api/multistore_api", std::nullopt},
      {"https://127.0.0.1:6001/api/multistore_api", std::nullopt},
      {"http://127.0.0.1:6001/api/multistore_api/v1", std::nullopt},
      {"https://elsewhere.example/api/multistore_api", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = normalize_multistore_base(c.typed);
    if (c.normalised) {
      EXPECT_EQ(got.value_or(""), *c.normalised) << c.typed;
    } else {
      EXPECT_EQ(error_of(got), unknown_multistore_base_text) << c.typed;
    }
  }
}

}  // namespace
