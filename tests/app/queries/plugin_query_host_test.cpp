// Plug-in queries and the shop-context probe across the shared database: the
// desktop program's code in this process, the real host under the fake
// browser (queries) or on the dispatcher origin (probe), the fake extension
// answering. The reply checks themselves are a table without a host.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <shopdesk/build_settings.hpp>

#include "cloud/cloud_log.hpp"
#include "desktop_core/uuid.hpp"
#include "managed_profile_fixture.hpp"
#include "queries/plugin_queries.hpp"
#include "queries/shop_probe.hpp"

namespace {

using namespace std::chrono_literals;
using blackbox::json;
using blackbox::query;
using blackbox::Row;
using zarn::app::LogLevel;
namespace dc = desktop_core;
namespace q = zarn::queries;
namespace cl = zarn::cloud;

// The path comes from a compile definition, so this file builds only where the build sets
// SHOPDESK_FAKE_BROWSER_PATH. open_session() puts it first in the argument list it hands to the
// host.
const std::filesystem::path fake_browser_path = SHOPDESK_FAKE_BROWSER_PATH;
const std::string profile(blackbox::managed_profile_id);
// Shared by the login session and owner_key(), which joins it with "|" and the account id. Both
// have to use the same text, or the profile row no longer belongs to the signed-in account.
constexpr std::string_view base_url = "http://127.0.0.1:6001/api/multistore_api";

// Reading error() of a result that holds a value is undefined, so success is turned into a marker
// text. A test expecting a refusal then fails with "<succeeded>" in its output.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string("<succeeded>") : result.error();
}

// Keeps its own copy of the message, because the observer receives a string_view that need not
// outlive the call.
struct Line {
  LogLevel level;
  std::string message;
};

// The plug-in messaging lines the desktop code wrote, without the variable
// `desktop_pid` and `elapsed_ms` values.
class MessagingLog {
 public:
  // The observer captures this, so the object must stay at one address; that is why copying is
  // deleted. Query threads write lines while the test thread may read them, hence the lock around
  // the vector. Lines for other log targets are dropped before the lock is taken.
  MessagingLog() {
    cl::set_log_observer([this](std::string_view target, LogLevel level, std::string_view message) {
      if (target != zarn::app::plugin_messaging_target) return;
      std::lock_guard lock(mutex_);
      lines_.push_back(Line{level, std::string(message)});
    });
  }
  // Without this, a later log call would run the lambda on a destroyed object.
  ~MessagingLog() { cl::set_log_observer(nullptr); }
  MessagingLog(const MessagingLog&) = delete;
  MessagingLog& operator=(const MessagingLog&) = delete;

  // "LEVEL stage/reason" of each query line, and the request ids seen.
  std::vector<std::string> stages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      // The trailing space makes this match the whole event name. The event=plugin_shop_context
      // line is therefore left out here and is visible only through messages().
      if (!line.message.starts_with("event=plugin_query ")) continue;
      const auto stage = field(line.message, "stage");
      // Any level other than Info is shown as WARN.
      out.push_back(std::string(line.level == LogLevel::Info ? "INFO " : "WARN ") + stage + "/" +
                    field(line.message, "reason"));
    }
    return out;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) out.push_back(line.message);
    return out;
  }
  static std::string field(const std::string& message, std::string_view name) {
    const auto at = message.find(" " + std::string(name) + "=");
    if (at == std::string::npos) return "<none>";
    const auto start = at + name.size() + 2;
    // For the last field find returns npos; npos - start is still a huge count, which substr cuts
    // to the end of the message.
    return message.substr(start, message.find(' ', start) - start);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// A signed-in cloud over the host test's data folder: account 42, whose
// owner key now owns the managed profile.
struct SignedIn {
  explicit SignedIn(const std::filesystem::path& state_path) : cloud(cl::new_cloud(state_path)) {
    auto slot = cloud.login_state->lock();
    cl::LoginSession login;
    login.account_id = "42";
    login.base_url = std::string(base_url);
    login.token = "tok-1";
    // Unix time in seconds, one hour ahead, so the deadline lies well beyond even the test that
    // waits thirty seconds.
    login.check_deadline = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        3600);
    **slot = login;
  }
  // Gives the base address, "|" and "42". PluginQueryHostTest::SetUp writes this value into the
  // profile table, and a query for a profile with a different owner is refused.
  std::string owner_key() const { return std::string(base_url) + "|42"; }
  cl::Cloud cloud;
};

// Each test opens the browser side with open_session(), starts the query on a second thread, plays
// the extension's part on the test thread, then joins and reads outcome, the log and the query
// table. Joining comes before reading outcome, since that member has no lock.
class PluginQueryHostTest : public blackbox::ManagedProfileTest {
 protected:
  // The base set-up has to come first, because the update needs an existing profile row. The
  // statement has no WHERE, so it changes the owner of every row in the table.
  void SetUp() override {
    ManagedProfileTest::SetUp();
    signed_in.emplace(user.state_path());
    blackbox::execute(profiles(), "UPDATE browser_profile SET owner_key='" + signed_in->owner_key() + "'");
  }

  // Starts the host and polls every 50 ms, for up to 20 s, until its port row appears in the
  // shared database. If the time runs out the loop simply ends and the check below reports the
  // missing row. Tests call this before start_query(), so that the query has a port to go to.
  peers::FakeExtension open_session() {
    auto host = start(registered_copy(registration(blackbox::host_name)), blackbox::official_origin(),
                      {fake_browser_path.string(), "--user-data-dir=" + profile_folder().string(), "--"});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (query(user.state_path(), "SELECT connection FROM desktop_plugin_query_port").empty() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(query(user.state_path(), "SELECT profile_id FROM desktop_plugin_query_port"), (std::vector<Row>{{profile}}));
    return host;
  }

  // Runs the query on its own thread, as a command body would.
  std::thread start_query(dc::PluginQueryAction action, std::chrono::milliseconds timeout = q::plugin_query_timeout) {
    // Loaded on the calling thread, before the query thread exists. EXPECT does not stop the
    // function, so a failed load goes on with a default device instead of reading an empty result.
    auto device = q::load_plugin_query_device(signed_in->cloud);
    EXPECT_TRUE(device.has_value());
    // The lambda writes outcome through this, so the caller must join the thread before reading it
    // and before the fixture is destroyed. Destroying a thread that is still joinable ends the
    // process.
    return std::thread([this, action, timeout, device = device.value_or(q::PluginQueryDevice{})] {
      const auto profiles_state = zarn::app::browser_profiles_state(user.data_dir());
      outcome = q::run_plugin_query(dc::StateStore{user.state_path()}, signed_in->cloud, profiles_state, device,
                                    profile, action, timeout);
    });
  }

  // Waits for the next frame sent to the extension. When none comes the failure is recorded and a
  // null JSON value is returned, since dereferencing the empty optional would be undefined.
  json question(peers::FakeExtension& host) {
    auto frame = host.recv();
    EXPECT_TRUE(frame.has_value());
    return frame ? frame->json : json();
  }

  std::optional<SignedIn> signed_in;
  // Created with the fixture, so it also sees lines logged during SetUp. Being declared after
  // signed_in, it is destroyed first and the observer is gone before the cloud is.
  MessagingLog log;
  // Starts as an error, so a query that did not store its result cannot pass for a success.
  cl::Result<q::Value> outcome = std::unexpected(std::string("<not run>"));
};

TEST_F(PluginQueryHostTest, ALoginCheckCrossesTheHostAndLeavesNoRow) {
  auto host = open_session();
  auto runner = start_query(dc::CheckTemuLogin{});
  const json asked = question(host);
  ASSERT_EQ(asked["type"], "query_request");
  EXPECT_EQ(asked["action"], "CHECK_TEMU_LOGIN");
  EXPECT_FALSE(asked.contains("data"));
  const std::string request = asked.value("requestId", "");
  // Looked up between question and reply, the one moment the row can be seen: already marked as
  // sent, with result still NULL, which a Row holds as nullopt. After the reply the same table
  // must be empty.
  EXPECT_EQ(query(user.state_path(), "SELECT request_id, sent, result FROM desktop_plugin_query"),
            (std::vector<Row>{{request, "1", std::nullopt}}));

  ASSERT_TRUE(host.send_json({{"type", "query_result"}, {"requestId", request}, {"ok", true}, {"data", {{"loggedIn", false}}}}));
  runner.join();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, json({{"loggedIn", false}}));
  EXPECT_EQ(query(user.state_path(), "SELECT count(*) FROM desktop_plugin_query"), (std::vector<Row>{{"0"}}));
  // Being logged out is a valid answer to this query, so outcome holds a value and the reply line
  // is INFO. The same state reported as an error code, in the next test, gives WARN lines.
  EXPECT_EQ(log.stages(), (std::vector<std::string>{"INFO queue/queued", "INFO reply/temu_not_logged_in"}));
  const auto last = log.messages().back();
  // Compares only up to "elapsed_ms=", because the number after it differs from run to run.
  EXPECT_TRUE(last.starts_with(fmt::format("event=plugin_query stage=reply reason=temu_not_logged_in desktop_pid={} "
                                           "profile={} request={} action=CHECK_TEMU_LOGIN elapsed_ms=",
                                           zarn::app::process_id(), profile, request)))
      << last;
}

TEST_F(PluginQueryHostTest, AnErrorReplyGivesItsTextAndTwoWarnLines) {
  auto host = open_session();
  auto runner = start_query(dc::GetTemuShops{});
  const json asked = question(host);
  // The reply carries a code and no text; the message the user sees is chosen on the desktop side
  // from that code.
  ASSERT_TRUE(host.send_json({{"type", "query_result"},
                              {"requestId", asked.value("requestId", "")},
                              {"ok", false},
                              {"error", {{"code", "TEMU_NOT_LOGGED_IN"}}}}));
  runner.join();
  EXPECT_EQ(error_of(outcome), "当前 浏览器 配置中的 Temu 会话已退出，请重新登录。");
  EXPECT_EQ(log.stages(), (std::vector<std::string>{"INFO queue/queued", "WARN temu_session/temu_not_logged_in",
                                                    "WARN complete/query_failed"}));
  EXPECT_EQ(query(user.state_path(), "SELECT count(*) FROM desktop_plugin_query"), (std::vector<Row>{{"0"}}));
}

TEST_F(PluginQueryHostTest, AShopListReplyLogsTheShopContext) {
  auto host = open_session();
  auto runner = start_query(dc::GetTemuShops{});
  const json asked = question(host);
  // The mall id is text, and its leading zero must survive into both the returned data and the
  // selected_shop field of the log.
  const json data = {{"platform", 1},
                     {"currentMallId", "0123"},
                     {"mallList", json::array({{{"subjectId", "s1"}, {"mallId", "0123"}, {"mallName", "店"}}})}};
  ASSERT_TRUE(host.send_json({{"type", "query_result"}, {"requestId", asked.value("requestId", "")}, {"ok", true}, {"data", data}}));
  runner.join();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, data);
  const auto messages = log.messages();
  EXPECT_EQ(messages.back(),
            fmt::format("event=plugin_shop_context request={} selected_shop=0123 shop_count=1", asked.value("requestId", "")));
}

TEST_F(PluginQueryHostTest, AQueryForAProfileOfAnotherOwnerIsNotQueued) {
  // Replaces the owner written by SetUp before the session opens. The host still registers its
  // port, so the refusal comes from the ownership check and not from a missing connection.
  blackbox::execute(profiles(), "UPDATE browser_profile SET owner_key='someone|else'");
  auto host = open_session();
  auto runner = start_query(dc::CheckTemuLogin{});
  // No question is read here: the query ends by itself, and the missing "INFO queue/queued" line
  // below shows that it stopped before queuing.
  runner.join();
  EXPECT_EQ(error_of(outcome), q::query_profile_unavailable_text);
  EXPECT_EQ(log.stages(), (std::vector<std::string>{"WARN desktop_profile/profile_unavailable", "WARN complete/query_failed"}));
  EXPECT_EQ(query(user.state_path(), "SELECT count(*) FROM desktop_plugin_query"), (std::vector<Row>{{"0"}}));
}

// The one real-time wait of the query's 30 s limit.
TEST_F(PluginQueryHostTest, AnUnansweredQueryTimesOutAfterThirtySecondsAndIsDeleted) {
  auto host = open_session();
  auto runner = start_query(dc::CheckTemuLogin{});
  const json asked = question(host);
  EXPECT_EQ(asked["action"], "CHECK_TEMU_LOGIN");
  // The question was received but is left unanswered, so this join blocks until the query gives
  // up.
  runner.join();
  EXPECT_EQ(error_of(outcome), "插件查询超时。请确认所选 浏览器 中的插件在线，再重试。");
  EXPECT_EQ(log.stages(), (std::vector<std::string>{"INFO queue/queued", "WARN wait_for_reply/reply_timeout",
                                                    "WARN complete/query_failed"}));
  // Taken from the closing complete/query_failed line. There is only a lower bound, so a slow
  // machine does not fail the test.
  const auto elapsed = std::stoll(MessagingLog::field(log.messages().back(), "elapsed_ms"));
  EXPECT_GE(elapsed, 30'000);
  EXPECT_EQ(query(user.state_path(), "SELECT count(*) FROM desktop_plugin_query"), (std::vector<Row>{{"0"}}));
}

// ---- the probe, on the dispatcher origin ----------------------------------------

std::string dispatch_origin() { return peers::extension_origin(shopdesk::build::dispatch_extension_id); }
// Both expected answers are compared as exact text, so key order and spacing count. The session
// exchange uses version 2 and the dispatch exchange version 4.
const std::string session_ok = R"({"ok":true,"pairing":null,"version":2})";
const std::string ack_ok = R"({"ok":true,"type":"dispatch_ack","version":4})";

class ProbeHostTest : public blackbox::HostTest {
 protected:
  // The lock is taken first, then the driver opens the database, and only then is the cloud built
  // on the same state path. ASSERT stops the set-up if the driver fails.
  void SetUp() override {
    lock_.emplace(hold_lock());
    ASSERT_EQ(driver({"open-db"}).exit, 0);
    signed_in.emplace(user.state_path());
    // The probe's thread may be this process's first SQLite user while this
    // thread reads the rows it writes; SQLite's start-up on first use is
    // ordered only by a memory barrier, so it is started here, before that
    // thread exists, as SQLite advises threaded programs to do.
    ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
  }
  // A dispatcher connection of account 42 showing the shop, with its port.
  peers::FakeExtension registered() {
    // The session message goes first and names the account and shop; dispatch_ready then announces
    // what the connection can do. Both answers are checked, so a test does not go on unnoticed
    // with a half-registered connection.
    auto host = start_host(dispatch_origin());
    json message = session();
    message["version"] = 2;
    message["type"] = "session";
    EXPECT_EQ(exchange(host, message.dump()), session_ok);
    EXPECT_EQ(exchange(host, R"({"version":4,"type":"dispatch_ready","capabilities":["READ_SHOP_CONTEXT"]})"), ack_ok);
    return host;
  }
  // Must agree with probe_session() in account, subject and shop, as the probe looks for a
  // connection showing that shop.
  static json session() {
    return {{"accountId", "42"}, {"accountLabel", "标签"}, {"subjectId", "sub"}, {"shopId", "shop"}};
  }
  // The account is a parameter so that a test can ask for one other than the signed-in 42.
  static dc::ConnectionSession probe_session(std::string account = "42") {
    return dc::ConnectionSession{std::move(account), "标签", "sub", "shop", false, std::nullopt};
  }
  // The session is moved into the thread, which may run after this function has returned. As with
  // start_query(), join before reading outcome.
  std::thread start_probe(dc::ConnectionSession session) {
    return std::thread([this, session = std::move(session)] {
      outcome = q::run_probe(dc::StateStore{user.state_path()}, signed_in->cloud, session);
    });
  }

  // Declared first and so destroyed last: the lock is still held while the cloud is torn down.
  std::optional<blackbox::LockHolder> lock_;
  std::optional<SignedIn> signed_in;
  cl::Result<dc::json::Ordered> outcome = std::unexpected(std::string("<not run>"));
};

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST_F(ProbeHostTest, TheExtensionsShopContextComesBackAndTheTaskIsGone) {
  auto host = registered();
  // Taken on both sides of the delivery to bracket the moment the task was created. With before =
  // 1000 and after = 1002, a deadline from 1030 to 1032 passes.
  const auto before = unix_now();
  auto runner = start_probe(probe_session());
  auto frame = host.recv_delivery();
  const auto after = unix_now();
  ASSERT_TRUE(frame.has_value());
  const json task = frame->json["task"];
  EXPECT_EQ(task["action"], "READ_SHOP_CONTEXT");
  EXPECT_EQ(task["shopId"], "shop");
  // Must be read before the reply is sent, since the row is gone once the probe ends. A NULL
  // deadline becomes 0 and fails the lower bound.
  const auto deadline = std::stoll(query(user.state_path(), "SELECT deadline FROM desktop_dispatch_task")[0][0].value_or("0"));
  EXPECT_GE(deadline, before + 30);
  EXPECT_LE(deadline, after + 30);
  EXPECT_EQ(task["deadline"], deadline);

  // The reply repeats the taskId and attemptId of the delivery. Its account label differs from the
  // one in session(), so the final comparison shows that the context comes from this reply and not
  // from the registered session.
  ASSERT_TRUE(host.send_json({{"version", 4},
                              {"type", "probe_result"},
                              {"taskId", task["taskId"]},
                              {"attemptId", task["attemptId"]},
                              {"context",
                               {{"accountId", "42"},
                                {"accountLabel", "页面"},
                                {"subjectId", "sub"},
                                {"shopId", "shop"},
                                {"profileId", "pp"}}}}));
  runner.join();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  // Compared as text, which also fixes the key order. Doubled braces are fmt's escape for single
  // ones. The version, type and attemptId of the reply are not passed on.
  EXPECT_EQ(outcome->dump(), fmt::format(R"({{"taskId":"{}","context":{{"accountId":"42","accountLabel":"页面",)"
                                         R"("subjectId":"sub","shopId":"shop","profileId":"pp"}}}})",
                                         task["taskId"].get<std::string>()));
  EXPECT_EQ(query(user.state_path(), "SELECT count(*) FROM desktop_dispatch_task"), (std::vector<Row>{{"0"}}));
}

TEST_F(ProbeHostTest, RefusalsQueueNothing) {
  auto first = registered();
  // Account 43 differs from the signed-in account, so the probe is refused although a connection
  // is online.
  auto runner = start_probe(probe_session("43"));
  runner.join();
  EXPECT_EQ(error_of(outcome), q::probe_account_mismatch_text);

  // A second connection for the same shop leaves no unique one to ask. Both objects stay in scope
  // until the end, so both are still connected when the probe runs.
  auto second = registered();
  runner = start_probe(probe_session());
  runner.join();
  EXPECT_EQ(error_of(outcome), "没有唯一且空闲的在线插件，请检查浏览器店铺后重试。");
  EXPECT_EQ(query(user.state_path(), "SELECT count(*) FROM desktop_dispatch_task"), (std::vector<Row>{{"0"}}));
}

// ---- reply checks ------------------------------------------------------------------

TEST(PluginReply, ChecksTheEnvelopeAndTheDataOfEachAction) {
  const std::string id = "5b0e0c43-1f4a-4d8e-9c39-2a7e52c4b7aa";
  auto ok = [&](json data) { return json{{"type", "query_result"}, {"requestId", id}, {"ok", true}, {"data", data}}; };
  // A null argument leaves the error key out altogether instead of storing null; the "no error"
  // case relies on this.
  auto refused = [&](json error) {
    json reply = {{"type", "query_result"}, {"requestId", id}, {"ok", false}};
    if (!error.is_null()) reply["error"] = error;
    return reply;
  };
  // Has no mallName, so the accepted "shop list" case also shows that the name is optional.
  const json shop = {{"subjectId", "s"}, {"mallId", "1"}};
  const dc::PluginQueryAction login = dc::CheckTemuLogin{};
  const dc::PluginQueryAction shops = dc::GetTemuShops{};
  const dc::PluginQueryAction filter = dc::GetComplianceFilterConfig{"1"};
  const dc::PluginQueryAction categories = dc::GetComplianceCategories{0, "1"};
  const json filter_data = {{"taskTypes", json::array()}, {"taskStatuses", json::array()},
                            {"goodsStatuses", json::array()}, {"bestSellingOptions", json::array()}};
  struct Case {
    const char* name;
    dc::PluginQueryAction action;
    json reply;
    std::string reason;  // "" when accepted
  };
  // Each of these replies differs from an accepted one in a single point: the same id in capitals,
  // another type, or the text "true" in place of the boolean.
  json upper_id = ok({{"loggedIn", true}});
  upper_id["requestId"] = "5B0E0C43-1F4A-4D8E-9C39-2A7E52C4B7AA";
  json other_type = ok({{"loggedIn", true}});
  other_type["type"] = "query_reply";
  json ok_text = ok({{"loggedIn", true}});
  ok_text["ok"] = "true";
  // The reason can depend on the action as well as the code: INVALID_PARAMS gives
  // category_query_invalid for categories, filter_config_invalid for the filter and plugin_error
  // for shops. Codes are matched by exact case, and unknown ones also fall back to plugin_error.
  const Case cases[] = {
      {"logged out", login, ok({{"loggedIn", false}}), ""},
      {"loggedIn missing", login, ok(json::object()), "invalid_reply"},
      {"loggedIn a number", login, ok({{"loggedIn", 1}}), "invalid_reply"},
      {"request id in upper case", login, upper_id, "invalid_reply"},
      {"another type", login, other_type, "invalid_reply"},
      {"ok as text", login, ok_text, "invalid_reply"},
      {"data not an object", login, ok(json::array()), "invalid_reply"},
      {"shop list", shops, ok({{"platform", 1}, {"mallList", json::array({shop})}, {"currentMallId", "1"}}), ""},
      {"shop listed twice", shops, ok({{"platform", 1}, {"mallList", json::array({shop, shop})}}), "invalid_reply"},
      {"platform 2", shops, ok({{"platform", 2}, {"mallList", json::array({shop})}}), "invalid_reply"},
      {"filter config", filter, ok(filter_data), ""},
      {"filter config without bestSellingOptions", filter,
       ok({{"taskTypes", json::array()}, {"taskStatuses", json::array()}, {"goodsStatuses", json::array()}}),
       "invalid_reply"},
      {"categories", categories, ok({{"categories", json::array()}}), ""},
      {"categories missing", categories, ok(json::object()), "invalid_reply"},
      {"mall mismatch", shops, refused({{"code", "MALL_MISMATCH"}}), "mall_mismatch"},
      {"not logged in", login, refused({{"code", "TEMU_NOT_LOGGED_IN"}}), "temu_not_logged_in"},
      {"page timeout", login, refused({{"code", "PAGE_CONTEXT_TIMEOUT"}}), "page_context_timeout"},
      {"page unavailable", login, refused({{"code", "PAGE_CONTEXT_UNAVAILABLE"}}), "page_context_unavailable"},
      {"invalid params for categories", categories, refused({{"code", "INVALID_PARAMS"}}), "category_query_invalid"},
      {"invalid params for the filter", filter, refused({{"code", "INVALID_PARAMS"}}), "filter_config_invalid"},
      {"invalid params for shops", shops, refused({{"code", "INVALID_PARAMS"}}), "plugin_error"},
      {"category query failed", categories, refused({{"code", "CATEGORY_QUERY_FAILED"}}), "category_query_failed"},
      {"filter query failed", filter, refused({{"code", "FILTER_CONFIG_QUERY_FAILED"}}), "filter_config_query_failed"},
      {"unknown code", login, refused({{"code", "NEW_CODE"}}), "plugin_error"},
      {"code in lower case", login, refused({{"code", "temu_not_logged_in"}}), "plugin_error"},
      {"no error", login, refused(nullptr), "plugin_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = q::parse_plugin_reply(c.action, id, c.reply);
    if (c.reason.empty()) {
      // ASSERT ends the whole test at the first bad case, because the next line would otherwise
      // read a missing value. The trace names the case that failed.
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(*parsed, c.reply["data"]);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().reason, c.reason);
    }
  }
  // The table compares only the reason, so the user's text and the log stage are checked here on
  // one case each.
  EXPECT_EQ(q::parse_plugin_reply(categories, id, refused({{"code", "INVALID_PARAMS"}})).error().message,
            "插件拒绝了类目查询参数，请核对插件版本。");
  EXPECT_EQ(q::parse_plugin_reply(login, id, refused({{"code", "PAGE_CONTEXT_UNAVAILABLE"}})).error().stage, "temu_page");
}

}  // namespace

namespace {

// Braces are dropped, capitals lowered and missing hyphens put in. Anything that is not a UUID,
// the empty string included, becomes "-".
TEST(PluginQueryContext, NamesTheProfileAsACanonicalUuidOrADash) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{6F1C2A3E-8D4B-4C7A-9E21-0B5D3F6A7C88}", "6f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c88"},
      {"6f1c2a3e8d4b4c7a9e210b5d3f6a7c88", "6f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c88"},
      {"p", "-"},
      {"", "-"},
  };
  for (const auto& [given, logged] : cases) EXPECT_EQ(q::new_query_context(given, dc::CheckTemuLogin{}).profile, logged);
  const auto a = q::new_query_context("p", dc::GetTemuShops{});
  EXPECT_EQ(a.action, "GET_TEMU_SHOPS");
  EXPECT_TRUE(dc::is_hyphenated_uuid(a.request_id));
  // Equal input must still give a new request id, since replies are matched to their query by it.
  EXPECT_NE(q::new_query_context("p", dc::GetTemuShops{}).request_id, a.request_id);
}

TEST(PluginShops, TheTargetsAreCheckedBeforeAnyQuery) {
  // No state database here: every case must be refused before one is needed.
  SignedIn signed_in(std::filesystem::temp_directory_path() / "no-such-folder" / "state.sqlite3");
  auto target = [](std::string mall, std::string profile_id = "p1") {
    return json{{"profileId", std::move(profile_id)}, {"subjectId", "s"}, {"mallId", std::move(mall)}};
  };
  json many = json::array();
  // The mall ids run from 0 to 100 and are all different, so this case is refused for its count
  // and not for a repeated shop.
  for (int i = 0; i < 101; ++i) many.push_back(target(std::to_string(i)));
  struct Case {
    const char* name;
    json payload;
    std::uint64_t generation;
    std::string account;
    std::string_view text;
  };
  // Most rows break one thing in an otherwise valid request. A platform of 1.0 is refused although
  // it equals 1. The repeated shop is listed under profiles p1 and p2, so a different profile does
  // not make it a different shop. The last two rows have a valid payload and fail on generation or
  // account alone.
  const Case cases[] = {
      {"101 targets", {{"platform", 1}, {"targets", many}}, 0, "42", q::shops_unverified_text},
      {"no targets", {{"platform", 1}, {"targets", json::array()}}, 0, "42", q::shops_unverified_text},
      {"float platform", {{"platform", 1.0}, {"targets", json::array({target("1")})}}, 0, "42", q::shops_unverified_text},
      {"mallId missing", {{"platform", 1}, {"targets", json::array({{{"profileId", "p"}, {"subjectId", "s"}}})}}, 0, "42",
       q::shops_unverified_text},
      {"one shop twice", {{"platform", 1}, {"targets", json::array({target("1"), target("1", "p2")})}}, 0, "42",
       q::shop_chosen_twice_text},
      {"another generation", {{"platform", 1}, {"targets", json::array({target("1")})}}, 1, "42",
       q::shops_unverified_text},
      {"another account", {{"platform", 1}, {"targets", json::array({target("1")})}}, 0, "43", q::shops_unverified_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(q::query_plugin_shops(signed_in.cloud, c.generation, c.account, c.payload)), c.text);
  }
}

}  // namespace
