// Cloud tasks on the registered session: hand-out with the toolbox token,
// the stored payload's life, the stored results and their mappings.
#include <gtest/gtest.h>

#include "desktop_core/cloud_task_results.hpp"
#include "desktop_core/cloud_tasks.hpp"
#include "desktop_core/dispatch.hpp"
#include "desktop_core/secret.hpp"
#include "dispatch_rows.hpp"
#include "same_second.hpp"

namespace dispatch_test {
namespace {

using desktop_core::ErrorCode;
using desktop_core::json::Value;
namespace dc = desktop_core;

// The protected form is queued as a list of byte numbers, which is why the unusable tokens below
// are mostly small arrays.
Value protected_token(std::string_view token) { return Value(*dc::protect_with_dpapi(token)); }

// The base payload carries no token; with_token adds one. overviewContext is meant for the stored
// result and is not part of the message that goes out.
Value overview_payload() {
  return {{"type", "query_request"},
          {"requestId", "T1"},
          {"action", "SYNC_OVERVIEW"},
          {"data", {{"subjectId", "100"}, {"mallId", "200"}}},
          {"overviewContext", {{"profileId", "p"}, {"scope", Value::object()}}}};
}

Value compliance_payload() {
  return {{"type", "query_request"},
          {"requestId", "T1"},
          {"action", "UPLOAD_COMPLIANCE"},
          {"data", {{"subjectId", "100"}, {"mallId", "200"}, {"conditions", {{"spu_id_list", {1}}}}}}};
}

// The payload is taken by value, so the caller's copy stays without a token and can serve as the
// expected value.
Value with_token(Value payload, const Value& token) {
  payload["protectedToken"] = token;
  return payload;
}

// ADS is FAILED by default and the overview still counts as a success, so the tests that use the
// defaults also check that failed ads do not spoil it.
Value modules(std::string_view trend = "SUCCESS", std::string_view ads = "FAILED") {
  return {{"SALE_BASE", {{"status", "SUCCESS"}}},
          {"SALES_TREND", {{"status", trend}}},
          {"ACTIVITY", {{"status", "SUCCESS"}}},
          {"ADS", {{"status", ads}}}};
}

// The request id matches the task that queue() adds. An error object is present only when a code
// is given, so a reply can say ok and still carry a code.
Value overview_reply(Value data, bool ok = true, std::optional<std::string> code = std::nullopt) {
  Value reply = {{"type", "query_result"}, {"requestId", "T1"}, {"ok", ok}, {"data", std::move(data)}};
  if (code) reply["error"] = {{"code", *code}};
  return reply;
}

class CloudTaskTest : public DispatchFixture {
 protected:
  // The base set-up has to come first, because the port row goes into the store it prepares.
  void SetUp() override {
    DispatchFixture::SetUp();
    add_plugin_port("c", "p", 0);
  }
  void queue(const Value& payload, std::int64_t deadline_in = 600) {
    add_task("c", "T1", desktop_core::json::write(payload), deadline_in);
  }
  // A payload that does not parse becomes null, so a comparison with the expected object fails and
  // nothing is thrown.
  Value stored_payload() { return desktop_core::json::parse(task_column("payload", "c")).value_or(Value()); }
};

TEST_F(CloudTaskTest, OverviewGoesOutWithTheTokenAndKeepsItsQueuedPayload) {
  const Value queued = with_token(overview_payload(), protected_token("tok-1"));
  // Progress is stamped with the second of the hand-out.
  const auto [queued_text, message, progress_ago] = test_support::same_second([&](std::int64_t t) {
    reset_rows();
    add_plugin_port("c", "p", 0);
    queue(queued);
    auto stored = task_column("payload", "c");
    auto delivery = dc::next_dispatch_delivery(store_.path, "c");
    return std::tuple(std::move(stored), std::move(delivery),
                      t - scalar("SELECT progress_at FROM desktop_dispatch_task"));
  });
  // The result has two layers: the outer one holds an error, the inner one is empty when there is
  // nothing to hand out.
  ASSERT_TRUE(message.has_value()) << message.error().debug();
  ASSERT_TRUE(message->has_value());
  // The decrypted token is placed inside data, while protectedToken and overviewContext are left
  // out of the message.
  EXPECT_EQ(desktop_core::json::write(**message),
            R"({"action":"SYNC_OVERVIEW","data":{"mallId":"200","subjectId":"100","token":"tok-1"},"requestId":"T1","type":"query_request"})");
  // The row still holds the blob after the hand-out. For an overview it is removed only when the
  // result is stored.
  EXPECT_EQ(task_column("payload", "c"), queued_text);
  EXPECT_EQ(task_column("delivered", "c"), "1");
  EXPECT_EQ(task_column("result", "c"), "<null>");
  EXPECT_EQ(progress_ago, 0);
  // Handed out once.
  EXPECT_FALSE(dc::next_dispatch_delivery(store_.path, "c")->has_value());
}

// Unlike an overview, a compliance upload loses its blob at the hand-out itself, before any reply
// has arrived.
TEST_F(CloudTaskTest, ComplianceUploadIsStoredWithoutTheToken) {
  queue(with_token(compliance_payload(), protected_token("tok-1")));
  auto message = dc::next_dispatch_delivery(store_.path, "c");
  ASSERT_TRUE(message.has_value() && message->has_value());
  EXPECT_EQ((**message)["data"]["token"], "tok-1");
  EXPECT_EQ(stored_payload(), compliance_payload());
}

// A token that cannot be used finishes the task on the spot: a FAILED result is stored, the row is
// marked delivered, and the caller sees neither an error nor a message.
TEST_F(CloudTaskTest, UnusableTokenGivesTheCredentialFailureAndNoMessage) {
  struct Case {
    const char* name;
    Value payload;
    Value stored;  // the payload left in the row
  };
  Value data_not_object = with_token(overview_payload(), protected_token("tok-1"));
  data_not_object["data"] = "100";
  Value kept_not_object = overview_payload();
  kept_not_object["data"] = "100";
  // What remains when the token itself is unusable: the blob and the context are both gone.
  Value reduced = overview_payload();
  reduced.erase("overviewContext");
  // The array cases separate the checks. 256 and -1 lie outside a byte, 1.0 has a fitting value
  // but the wrong number type, and 1, 2, 3 are proper bytes that do not decrypt. An empty token
  // decrypts and is still refused.
  const Case cases[] = {
      {"byte above 255", with_token(overview_payload(), Value::array({1, 256})), reduced},
      {"negative byte", with_token(overview_payload(), Value::array({-1})), reduced},
      {"byte as a float", with_token(overview_payload(), Value::array({1.0})), reduced},
      {"not a protected blob", with_token(overview_payload(), Value::array({1, 2, 3})), reduced},
      {"empty token", with_token(overview_payload(), protected_token("")), reduced},
      {"a text", with_token(overview_payload(), "tok-1"), reduced},
      {"missing", overview_payload(), reduced},
      // The token decrypts, but there is no data object to carry it: the
      // finished row loses the blob and keeps the context.
      {"data not an object", data_not_object, kept_not_object},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a new row, because the case before it has left its task finished.
    reset_rows();
    add_plugin_port("c", "p", 0);
    queue(c.payload);
    auto message = dc::next_dispatch_delivery(store_.path, "c");
    ASSERT_TRUE(message.has_value()) << message.error().debug();
    EXPECT_FALSE(message->has_value());
    EXPECT_EQ(task_column("result", "c"),
              R"({"attemptId":"a1","failureReason":"工具箱登录凭据不可用，请重新登录后再试。","status":"FAILED","taskId":"T1"})");
    EXPECT_EQ(stored_payload(), c.stored);
    // Marked as delivered although nothing was sent, since the task is already over.
    EXPECT_EQ(task_column("delivered", "c"), "1");
  }
}

// Each statement spoils one condition of a request that would otherwise go out. The call then
// reports an empty hand-out, not an error, and leaves the row undelivered.
TEST_F(CloudTaskTest, OnlyAnOpenQueuedRequestOfALivePortIsHandedOut) {
  struct Case {
    const char* name;
    std::string arrange;
  };
  // A deadline equal to the current second already counts as past. The type is changed with
  // json_set so that the rest of the payload stays usable and only the type can be the reason.
  const Case cases[] = {
      {"port not live", "UPDATE desktop_plugin_query_port SET last_seen=last_seen-16"},
      {"cancelled", "UPDATE desktop_dispatch_task SET cancelled=1"},
      {"past its deadline", "UPDATE desktop_dispatch_task SET deadline=strftime('%s','now')"},
      {"not a query request", "UPDATE desktop_dispatch_task SET payload=json_set(payload,'$.type','task')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_rows();
    add_plugin_port("c", "p", 0);
    queue(with_token(overview_payload(), protected_token("tok-1")));
    exec(c.arrange);
    auto message = dc::next_dispatch_delivery(store_.path, "c");
    ASSERT_TRUE(message.has_value());
    EXPECT_FALSE(message->has_value());
    EXPECT_EQ(task_column("delivered", "c"), "0");
  }
}

// Here the call does return an error, and the checks on delivered and payload show that the row is
// as it was before.
TEST_F(CloudTaskTest, UnreadableQueuedPayloadIsRolledBack) {
  struct Case {
    const char* name;
    std::string payload;
    ErrorCode error;
  };
  // The trailing comma is accepted by SQLite's JSON functions, which read JSON5, but not by the
  // stricter parser that reads the payload afterwards. That is why the two cases end in different
  // errors.
  const Case cases[] = {
      {"not JSON", "{not json", ErrorCode::Database},  // the row's own JSON test fails
      {"JSON5 only", R"({"type":"query_request","action":"SYNC_OVERVIEW",})", ErrorCode::StaleClaim},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_rows();
    add_plugin_port("c", "p", 0);
    add_task("c", "T1", c.payload, 600);
    auto message = dc::next_dispatch_delivery(store_.path, "c");
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error(), c.error);
    EXPECT_EQ(task_column("delivered", "c"), "0");
    EXPECT_EQ(task_column("payload", "c"), c.payload);
  }
}

TEST_F(CloudTaskTest, OverviewResultIsStoredOnceAndDropsTheBlob) {
  queue(with_token(overview_payload(), protected_token("tok-1")));
  // The hand-out has to come first: a reply to a task that was not delivered is not matched to it.
  ASSERT_TRUE(dc::next_dispatch_delivery(store_.path, "c").has_value());
  const Value reply = overview_reply({{"subjectId", "100"}, {"mallId", "200"}, {"modules", modules()}});
  auto stored = dc::store_dispatch_result(store_.path, "c", reply);
  ASSERT_TRUE(stored.has_value()) << stored.error().debug();
  EXPECT_EQ(*stored, "SYNC_OVERVIEW");
  // mallId is not in the queued context. It is added from the task's data, and attemptId and
  // taskId are put around the mapped result.
  EXPECT_EQ(task_column("result", "c"),
            R"({"attemptId":"a1","overviewContext":{"mallId":"200","profileId":"p","scope":{}},"status":"SUCCEEDED","taskId":"T1"})");
  // Only the blob is removed here. The context stays in the row, unlike after a credential
  // failure.
  EXPECT_EQ(stored_payload(), overview_payload());
  // The same reply finds no open task the second time, because a stored result closes it.
  EXPECT_EQ(dc::store_dispatch_result(store_.path, "c", reply).value(), std::nullopt);
}

// A reply that matches no open task is not an error. The call returns an empty optional and the
// row keeps its null result, whether the reason lies in the row or in the reply.
TEST_F(CloudTaskTest, ReplyFindsNoTaskUnlessOneIsOpenUnderItsId) {
  struct Case {
    const char* name;
    std::string arrange;
    Value reply;
  };
  const Value reply = overview_reply({{"modules", modules()}});
  Value other_id = reply;
  other_id["requestId"] = "T2";
  Value numeric_id = reply;
  numeric_id["requestId"] = 1;
  Value other_type = reply;
  other_type["type"] = "query_reply";
  // The first three cases and the last alter the row, the others alter the reply. "another action"
  // leaves a delivered, open task with the right id, so the action alone decides it.
  const Case cases[] = {
      {"not delivered", "UPDATE desktop_dispatch_task SET delivered=0", reply},
      {"cancelled", "UPDATE desktop_dispatch_task SET cancelled=1", reply},
      {"expired", "UPDATE desktop_dispatch_task SET deadline=strftime('%s','now')", reply},
      {"another task id", "", other_id},
      {"request id not a text", "", numeric_id},
      {"not a query result", "", other_type},
      {"another action", "UPDATE desktop_dispatch_task SET payload=json_set(payload,'$.action','READ_SHOP_CONTEXT')",
       reply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_rows();
    add_plugin_port("c", "p", 0);
    queue(with_token(overview_payload(), protected_token("tok-1")));
    // Every case is first delivered in the normal way. This is why "not delivered" has to set the
    // flag back to 0.
    ASSERT_TRUE(dc::next_dispatch_delivery(store_.path, "c").has_value());
    if (!c.arrange.empty()) exec(c.arrange);
    auto stored = dc::store_dispatch_result(store_.path, "c", c.reply);
    ASSERT_TRUE(stored.has_value()) << stored.error().debug();
    EXPECT_EQ(*stored, std::nullopt);
    EXPECT_EQ(task_column("result", "c"), "<null>");
  }
}

TEST_F(CloudTaskTest, ComplianceResultHasExplicitNulls) {
  queue(with_token(compliance_payload(), protected_token("tok-1")));
  ASSERT_TRUE(dc::next_dispatch_delivery(store_.path, "c").has_value());
  const Value reply = {{"type", "query_result"}, {"requestId", "T1"}, {"ok", true}, {"data", {{"submittedCount", 12}}}};
  auto stored = dc::store_dispatch_result(store_.path, "c", reply);
  ASSERT_TRUE(stored.has_value()) << stored.error().debug();
  EXPECT_EQ(*stored, "UPLOAD_COMPLIANCE");
  // A successful compliance result keeps failureReason as an explicit null, whereas a successful
  // overview leaves the key out. units is the reply's submittedCount.
  EXPECT_EQ(task_column("result", "c"),
            R"({"attemptId":"a1","failureReason":null,"status":"SUCCEEDED","taskId":"T1","units":12})");
  // Its task holds a result now: a second reply is no task reply.
  EXPECT_EQ(dc::store_dispatch_result(store_.path, "c", reply).value(), std::nullopt);
}

TEST(OverviewMapping, SuccessNeedsTheModulesAndMatchingIds) {
  const Value payload = overview_payload();
  struct Case {
    const char* name;
    Value reply;
    std::string result;
  };
  // A skipped trend is accepted only with the error code "close". Without it, as in the
  // SYNC_FAILED case below, the trend is named as the failed module.
  Value closed_trend = modules("SKIPPED");
  closed_trend["SALES_TREND"]["error"] = {{"code", "close"}};
  Value no_ads = modules();
  no_ads.erase("ADS");
  const std::string succeeded =
      R"({"overviewContext":{"mallId":"200","profileId":"p","scope":{}},"status":"SUCCEEDED"})";
  // Ids are compared only when given, and null or empty text counts as not given. A mall of 201
  // fails against 200 even with ok set, and the reason then follows the error code if it is known.
  // The number 200 does not match the text "200". SYNC_FAILED lists the modules that fell short;
  // with no modules at all it names three and leaves out the ads.
  const Case cases[] = {
      {"all modules", overview_reply({{"modules", closed_trend}}), succeeded},
      {"ids given", overview_reply({{"subjectId", "100"}, {"mallId", "200"}, {"modules", modules()}}), succeeded},
      {"ids null or empty", overview_reply({{"subjectId", nullptr}, {"mallId", ""}, {"modules", modules()}}), succeeded},
      {"ads skipped", overview_reply({{"modules", modules("SUCCESS", "SKIPPED")}}), succeeded},
      {"trend skipped without close, SYNC_FAILED", overview_reply({{"modules", modules("SKIPPED")}}, false, "SYNC_FAILED"),
       R"({"failureReason":"店铺同步失败（销售趋势）","status":"FAILED"})"},
      {"no module fails, SYNC_FAILED", overview_reply({{"modules", modules()}}, false, "SYNC_FAILED"),
       R"({"failureReason":"店铺同步失败","status":"FAILED"})"},
      {"no modules at all, SYNC_FAILED", overview_reply(Value::object(), false, "SYNC_FAILED"),
       R"({"failureReason":"店铺同步失败（销售数据、销售趋势、活动价格）","status":"FAILED"})"},
      {"ads missing", overview_reply({{"modules", no_ads}}), R"({"failureReason":"插件同步回执无效","status":"FAILED"})"},
      {"ads of another status", overview_reply({{"modules", modules("SUCCESS", "PENDING")}}),
       R"({"failureReason":"插件同步回执无效","status":"FAILED"})"},
      {"other mall, known code", overview_reply({{"mallId", "201"}, {"modules", modules()}}, true, "TEMU_NOT_LOGGED_IN"),
       R"({"failureReason":"Temu 登录已失效","status":"FAILED"})"},
      {"mall as a number", overview_reply({{"mallId", 200}, {"modules", modules()}}),
       R"({"failureReason":"插件同步回执无效","status":"FAILED"})"},
      {"ok missing", {{"type", "query_result"}, {"data", {{"modules", modules()}}}},
       R"({"failureReason":"插件同步回执无效","status":"FAILED"})"},
      {"token expired", overview_reply(Value::object(), false, "TOKEN_EXPIRED"),
       R"({"failureReason":"工具箱登录已失效","status":"FAILED"})"},
      {"invalid params", overview_reply(Value::object(), false, "INVALID_PARAMS"),
       R"({"failureReason":"插件拒绝了同步任务参数","status":"FAILED"})"},
      {"sync setting", overview_reply(Value::object(), false, "SYNC_SETTING_FAILED"),
       R"({"failureReason":"读取店铺同步配置失败","status":"FAILED"})"},
      {"shop context", overview_reply(Value::object(), false, "SHOP_CONTEXT_MISMATCH"),
       R"({"failureReason":"Temu 登录账号或店铺权限与同步计划不匹配","status":"FAILED"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mapping is called by itself, so attemptId and taskId, which store_dispatch_result adds,
    // are not in these texts.
    EXPECT_EQ(desktop_core::json::write(dc::map_sync_overview_result(payload, c.reply)), c.result);
  }
}

// A text, a null and an absent key give the same outcome: the success stands, and a new context is
// made that holds only the mall id from the payload.
TEST(OverviewMapping, ContextThatIsNoObjectCountsAsMissing) {
  const Value reply = overview_reply({{"modules", modules()}});
  for (const Value& context : {Value("ctx"), Value(nullptr)}) {
    Value payload = overview_payload();
    payload["overviewContext"] = context;
    EXPECT_EQ(desktop_core::json::write(dc::map_sync_overview_result(payload, reply)),
              R"({"overviewContext":{"mallId":"200"},"status":"SUCCEEDED"})");
  }
  Value payload = overview_payload();
  payload.erase("overviewContext");
  EXPECT_EQ(desktop_core::json::write(dc::map_sync_overview_result(payload, reply)),
            R"({"overviewContext":{"mallId":"200"},"status":"SUCCEEDED"})");
}

// Three outcomes are possible. SUCCEEDED needs ok to be true, FAILED needs ok to be false together
// with a known error code, and the remaining cases here are UNCERTAIN, so that an upload which may
// have gone through is not reported as failed.
TEST(ComplianceMapping, StatusUnitsAndReason) {
  struct Case {
    const char* name;
    Value reply;
    dc::ComplianceOutcome outcome;
  };
  // On failure the count travels inside error, not in data as it does on success. A null count
  // leaves the key out.
  const auto failed = [](std::string code, Value count = nullptr) {
    Value reply = {{"ok", false}, {"error", {{"code", std::move(code)}}}};
    if (!count.is_null()) reply["error"]["submittedCount"] = count;
    return reply;
  };
  // A count must be a whole number from 0 to 2^53 - 1: 9007199254740991 is kept, while
  // 9007199254740992, 3.0 and -1 are dropped without changing the status. A count of 0 is kept as
  // 0 and is not the same as no count. UPLOAD_FAILED without an ok field stays UNCERTAIN, although
  // its code is known.
  const Case cases[] = {
      {"submitted", {{"ok", true}, {"data", {{"submittedCount", 12}}}}, {"SUCCEEDED", 12, std::nullopt}},
      {"submitted without a count", {{"ok", true}, {"data", Value::object()}}, {"SUCCEEDED", std::nullopt, std::nullopt}},
      {"count at 2^53", {{"ok", true}, {"data", {{"submittedCount", 9007199254740992ULL}}}},
       {"SUCCEEDED", std::nullopt, std::nullopt}},
      {"count below 2^53", {{"ok", true}, {"data", {{"submittedCount", 9007199254740991ULL}}}},
       {"SUCCEEDED", 9007199254740991ULL, std::nullopt}},
      {"count as a float", {{"ok", true}, {"data", {{"submittedCount", 3.0}}}}, {"SUCCEEDED", std::nullopt, std::nullopt}},
      {"unknown outcome", failed("UPLOAD_RESULT_UNKNOWN", 3), {"UNCERTAIN", 3, "Temu 合规提交结果待核对"}},
      {"no code", {{"ok", false}}, {"UNCERTAIN", std::nullopt, "Temu 合规提交结果待核对"}},
      {"known code, ok missing", {{"error", {{"code", "UPLOAD_FAILED"}}}}, {"UNCERTAIN", std::nullopt, "Temu 合规提交结果待核对"}},
      {"negative count", failed("UPLOAD_FAILED", -1), {"FAILED", std::nullopt, "部分或全部商品合规信息上传失败"}},
      {"mall mismatch", failed("MALL_MISMATCH"),
       {"FAILED", std::nullopt, "Temu 登录账号与任务配置不一致，或该账号无法访问目标店铺。"}},
      {"invalid params", failed("INVALID_PARAMS"), {"FAILED", std::nullopt, "插件拒绝了合规任务参数"}},
      {"not logged in", failed("TEMU_NOT_LOGGED_IN", 0), {"FAILED", 0, "Temu 登录已失效"}},
      {"page timeout", failed("PAGE_CONTEXT_TIMEOUT"), {"FAILED", std::nullopt, "核验 Temu 页面超时"}},
      {"page unavailable", failed("PAGE_CONTEXT_UNAVAILABLE"), {"FAILED", std::nullopt, "无法核验 Temu 页面"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole outcome is compared, so a wrong count or reason fails the case even when the
    // status is right.
    EXPECT_EQ(dc::map_upload_compliance_result(c.reply), c.outcome);
  }
}

}  // namespace
}  // namespace dispatch_test
