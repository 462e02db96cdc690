// The pure rules of the dispatch pass: the compliance product filter, the
// claim checks and extension payloads, the readiness diagnostics and codes,
// the template references and the report's date arithmetic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/cloud.hpp"
#include "cloud/device_link.hpp"
#include "dispatch/claims.hpp"
#include "dispatch/compliance_filter.hpp"
#include "dispatch/daily_report.hpp"
#include "dispatch/readiness.hpp"
#include "dispatch/routes.hpp"
#include "dispatch/templates.hpp"

namespace {

using namespace zarn::dispatch;
using zarn::cloud::Json;

template <class T>
std::string rule_error(const std::expected<T, std::string>& r) {
  return r ? std::string() : r.error();
}

Json spu_filter(Json ids, Json values = nullptr) {
  Json f{{"idKind", "SPU"}, {"ids", std::move(ids)}};
  if (!values.is_null()) f["values"] = std::move(values);
  return f;
}

TEST(ComplianceFilter, SpuIdsAreSplitDeduplicatedAndBounded) {
  auto ok = build_compliance_conditions(spu_filter("1, 2，2；3"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->conditions, (Json{{"spu_id_list", {"1", "2", "3"}}}));

  std::string many;
  for (int i = 1; i <= 51; ++i) many += std::to_string(i) + " ";
  struct Case {
    const char* name;
    Json ids;
    std::string error;
  };
  const Case cases[] = {
      {"51 ids", many, "请填写 1～50 个有效的商品 SPU。"},
      {"leading zero", "012", "请填写 1～50 个有效的商品 SPU。"},
      {"20 digits", "12345678901234567890", "请填写 1～50 个有效的商品 SPU。"},
      {"separators only", ",,;", "请填写 1～50 个有效的商品 SPU。"},
      {"not a text", 12, "商品 SPU ID 无效。"},
      {"19 digits", "1234567890123456789", ""},
      {"ideographic space", "7\u30008", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_error(build_compliance_conditions(spu_filter(c.ids))), c.error) << c.name;
}

TEST(ComplianceFilter, NoFilterGivesEmptyConditionsAndTheEmptySnapshot) {
  auto none = build_compliance_conditions(spu_filter("  "));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->conditions, Json::object());
  EXPECT_EQ(none->condition_snapshot,
            R"({"displayItems":[],"values":{"categoryPaths":[],"goodsStatusList":[],"isBestSelling":null,)"
            R"("spuIdList":[],"taskStatusList":[],"taskTypeList":[]}})");
}

TEST(ComplianceFilter, FilterFormsAndTheirMessages) {
  struct Case {
    const char* name;
    Json filter;
    std::string error;
  };
  const Case cases[] = {
      {"null filter", nullptr, "请重新设置合规任务的商品筛选。"},
      {"other id kind", {{"idKind", "SKC"}}, "请重新设置合规任务的商品筛选。"},
      {"values an array", spu_filter(nullptr, Json::array()), "请清除旧版筛选条件后重新设置。"},
      {"unknown key with text", spu_filter(nullptr, {{"brand", "x"}}), "请清除旧版筛选条件后重新设置。"},
      {"unknown key blank", spu_filter(nullptr, {{"brand", "  "}, {"other", nullptr}}), ""},
      {"best selling yes/no", spu_filter(nullptr, {{"isBestSelling", "yes"}}), "请选择是否热销款。"},
      {"status 2^53", spu_filter(nullptr, {{"taskStatusList", "9007199254740992"}}), "商品筛选包含无效 ID。"},
      {"status separators only", spu_filter(nullptr, {{"taskStatusList", " ,， "}}), "状态请填写有效 ID。"},
      {"double slash", spu_filter(nullptr, {{"categoryPaths", "1//2"}}), "商品筛选包含无效 ID。"},
      {"trailing comma", spu_filter(nullptr, {{"categoryPaths", "1/2,"}}), "商品筛选包含无效 ID。"},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_error(build_compliance_conditions(c.filter)), c.error) << c.name;
}

TEST(ComplianceFilter, ListsCategoriesAndNamesReachConditionsAndSnapshot) {
  Json filter = spu_filter(nullptr, {{"categoryPaths", "1/2/3, 1 / 2 / 4,1/2/3"},
                                     {"taskStatusList", "2"},
                                     {"taskTypeList", "25 99 25"},
                                     {"isBestSelling", "false"}});
  filter["optionNames"] = {{"taskTypeList", {{"99", "自定义"}}}};
  filter["categoryNames"] = {{"1/2/4", "玩具"}};
  auto built = build_compliance_conditions(filter);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->conditions, (Json{{"task_type_list", {25, 99}},
                                     {"task_status_list", {2}},
                                     {"cat_ids", {3, 4}},
                                     {"is_best_selling", false}}));
  const auto snapshot = Json::parse(built->condition_snapshot);
  EXPECT_EQ(snapshot["values"]["categoryPaths"], Json::parse("[[1,2,3],[1,2,4]]"));
  const auto& items = snapshot["displayItems"];
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["values"], (Json{"欧盟负责人", "自定义"}));
  EXPECT_EQ(items[1]["values"], (Json{"待上传"}));
  EXPECT_EQ(items[2]["values"], (Json{"1 / 2 / 3", "玩具"}));
  EXPECT_EQ(items[3]["values"], (Json{"否"}));
}

LivePluginRoute route() {
  return LivePluginRoute{.connection_id = "c1",
                         .account_id = "42",
                         .subject_id = "S1",
                         .mall_id = "M1",
                         .capabilities = {"SYNC_DAILY_SALES", "SYNC_DAILY_SALES_PERIODS", "SYNC_DAILY_SALES_AMOUNTS"},
                         .profile_id = "p1",
                         .busy = false,
                         .desktop_authorization = true};
}

model::ClaimedTask task(std::int64_t lease) {
  return model::ClaimedTask{.id = "7d0c5b8e-3f4a-4c2b-9e1d-2a6b8c0d4e5f",
                            .attempt_id = "a1",
                            .profile_id = "p1",
                            .platform = 1,
                            .mall_id = "M1",
                            .subject_id = "S1",
                            .action = "SYNC_DAILY_SALES",
                            .scope_json = R"({"businessDate":"2024-05-01"})",
                            .deadline = 1'800'003'600,
                            .lease_until = lease};
}

class Claims : public ::testing::Test {
 protected:
  static constexpr std::uint64_t now = 1'800'000'000;
  void SetUp() override { zarn::cloud::set_test_clock(now); }
  void TearDown() override { zarn::cloud::set_test_clock(std::nullopt); }
};

TEST_F(Claims, ClaimMustMatchRouteAndHoldALiveLease) {
  auto ok = read_claimed_task(route(), "p1", "42", task(now + 1));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->connection_id, "c1");
  const auto payload = Json::parse(ok->payload);
  EXPECT_EQ(payload["accountId"], "42");
  EXPECT_EQ(payload["shopId"], "M1");
  EXPECT_EQ(payload["authorization"], "desktop");
  EXPECT_EQ(payload["scope"]["businessDate"], "2024-05-01");

  struct Case {
    const char* name;
    model::ClaimedTask task;
    std::string error;
  };
  auto compliance = task(now + 60);
  compliance.action = "UPLOAD_COMPLIANCE";
  auto other_shop = task(now + 60);
  other_shop.mall_id = "M2";
  auto bad_scope = task(now + 60);
  bad_scope.scope_json = "{";
  auto null_scope = task(now + 60);
  null_scope.scope_json = "null";
  const Case cases[] = {
      {"lease ends now", task(now), std::string(claim_mismatch_text)},
      {"action not offered", compliance, std::string(claim_mismatch_text)},
      {"other shop", other_shop, std::string(claim_mismatch_text)},
      {"scope not JSON", bad_scope, std::string(scope_unreadable_text)},
      {"scope null", null_scope, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_error(read_claimed_task(route(), "p1", "42", c.task)), c.error) << c.name;
  EXPECT_EQ(rule_error(read_claimed_task(route(), "p2", "42", task(now + 60))), claim_mismatch_text);
}

TEST(Payloads, SyncOverviewQueryCarriesTheContextBesideData) {
  const Json claim{{"taskId", "t1"}, {"subjectId", "S1"}, {"shopId", "M1"}, {"profileId", "p1"}};
  const auto query = sync_overview_query(claim);
  EXPECT_EQ(query["action"], "SYNC_OVERVIEW");
  EXPECT_EQ(query["requestId"], "t1");
  EXPECT_EQ(query["data"], (Json{{"subjectId", "S1"}, {"mallId", "M1"}}));
  EXPECT_EQ(query["overviewContext"], (Json{{"profileId", "p1"}, {"scope", nullptr}}));
}

TEST(Payloads, CompliancePayloadChecksInOrder) {
  const Json shared_scope{{"filters", {{"mode", "shared"}, {"shared", {{"idKind", "SPU"}}}}}};
  const Json base{{"taskId", "7d0c5b8e3f4a4c2b9e1d2a6b8c0d4e5f"},
                  {"subjectId", "S1"},
                  {"shopId", "M1"},
                  {"scope", shared_scope},
                  {"complianceTemplate", {{{"task_type", 1}}}}};
  auto ok = build_extension_payload(base);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["data"]["allowUnfiltered"], true);
  EXPECT_EQ((*ok)["data"]["conditions"], Json::object());

  auto with = [&](const char* key, Json value) {
    Json c = base;
    c[key] = std::move(value);
    return c;
  };
  Json per_shop = base;
  per_shop["scope"] = {{"filters", {{"mode", "perShop"}, {"perShop", {{R"(["S1","M1"])", {{"idKind", "SPU"}, {"ids", "9"}}}}}}}};
  struct Case {
    const char* name;
    Json claim;
    std::string error;
  };
  const Case cases[] = {
      {"empty subject first", with("subjectId", ""), "Temu 主体为空"},
      {"no shop", with("shopId", nullptr), "Temu 店铺为空"},
      {"task id not a UUID", with("taskId", "t1"), "任务标识无效"},
      {"no mode", with("scope", {{"filters", Json::object()}}), "请重新保存合规任务的商品 SPU 范围。"},
      {"per shop without this shop", with("scope", {{"filters", {{"mode", "perShop"}, {"perShop", Json::object()}}}}),
       "请重新设置合规任务的商品筛选。"},
      {"no template", with("complianceTemplate", Json::array()), "合规模板为空"},
      {"per shop key", per_shop, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_error(build_extension_payload(c.claim)), c.error) << c.name;
  EXPECT_EQ((*build_extension_payload(per_shop))["data"]["allowUnfiltered"], false);
}

TEST(Readiness, RejectionCodes) {
  struct Case {
    Json reply;
    std::string_view code;
  };
  const Case cases[] = {
      {{{"code", 20004}}, "login_required"},
      {{{"code", 46111}}, "duplicate_browser_profile"},
      {{{"code", 400}, {"msg", "同一店铺的浏览器配置不能重复上报"}}, "duplicate_browser_profile"},
      {{{"code", 400}, {"msg", "同一店铺只能上报一个就绪浏览器"}}, "legacy_duplicate_shop"},
      {{{"code", 400}, {"msg", 3}}, "invalid_readiness_request"},
      {{{"code", 46106}}, "unexpected_readiness_response"},
      {{{"code", 46103.0}}, "unexpected_readiness_response"},
      {{{"code", -1}}, "unexpected_readiness_response"},
      {{{"msg", "x"}}, "unexpected_readiness_response"},
  };
  for (const auto& c : cases) EXPECT_EQ(readiness_rejection_code(c.reply), c.code) << c.reply.dump();
}

Json route_target(std::string profile, std::string subject, std::string mall, Json platform = 1) {
  return Json{{"profileId", profile}, {"platform", platform}, {"mallId", mall}, {"subjectId", subject}};
}

desktop_core::ConnectionSession session(std::optional<std::string> profile, std::string subject, std::string shop) {
  return desktop_core::ConnectionSession{.account_id = "42", .account_label = "", .subject_id = std::move(subject),
                                         .shop_id = std::move(shop), .desktop_dispatch = false,
                                         .profile_id = std::move(profile)};
}

TEST(Readiness, DiagnosticLinesExplainEachBoundTarget) {
  auto ready_route = route();
  auto other_profile = route();
  other_profile.profile_id = "p9";
  other_profile.mall_id = "M3";
  other_profile.connection_id = "c9";
  const std::vector<LivePluginRoute> routes{ready_route, other_profile};
  const std::vector<ReadinessRecord> records{
      {&routes[0], model::PluginConnectionInfo{"p1", 1, "M1", "S1", "c1", {"SYNC_DAILY_SALES"}}}};
  const std::vector<Json> targets{route_target("p1", "S1", "M1"), route_target("p2", "S3", "M3"), route_target("p4", "S4", "M4"),
                                  route_target("p5", "S5", "M5", 1.0), route_target(zarn::cloud::live_shop_key("inst", "M3"), "S1", "M3")};
  const std::vector<desktop_core::ConnectionSession> sessions{session("p4", "", ""), session("p4", "S4", "M9")};
  const auto lines = build_readiness_routes("inst", targets, routes, records, sessions);
  const auto live = zarn::cloud::live_shop_key("inst", "M3");
  const std::vector<std::string> expected{
      "bound_profile=" + live + " subject=S1 shop=M3 result=rejected reason=connection_not_eligible "
      "observed_profile=Some(\"p9\") observed_subject=S1 observed_shop=M3 connection=c9",
      "bound_profile=p1 subject=S1 shop=M1 result=ready observed_profile=Some(\"p1\") connection=c1 "
      "capabilities=[\"SYNC_DAILY_SALES\"]",
      "bound_profile=p2 subject=S3 shop=M3 result=rejected reason=browser_profile_mismatch "
      "observed_profile=Some(\"p9\") observed_subject=S1 observed_shop=M3 connection=c9",
      "bound_profile=p4 subject=S4 shop=M4 result=no_matching_live_connection "
      "reason=shop_or_subject_mismatch,temu_context_missing",
  };
  EXPECT_EQ(lines, expected);
  const auto unavailable = build_readiness_routes("inst", std::vector<Json>{route_target("p4", "S4", "M4")}, {}, {}, std::nullopt);
  EXPECT_EQ(unavailable, (std::vector<std::string>{"bound_profile=p4 subject=S4 shop=M4 result=no_matching_live_connection "
                                                   "reason=plugin_session_status_unavailable"}));
  const auto missing = build_readiness_routes("inst", std::vector<Json>{route_target("p7", "S4", "M4")}, {}, {}, sessions);
  EXPECT_EQ(missing, (std::vector<std::string>{"bound_profile=p7 subject=S4 shop=M4 result=no_matching_live_connection "
                                               "reason=plugin_session_missing_or_expired"}));
}

TEST(PageChecks, OnlyKnownCodesAreCollected) {
  EXPECT_EQ(collect_page_checks(Json{"TEMU_NOT_LOGGED_IN", "OTHER", 3, "SHOP_MISMATCH"}),
            (std::vector<std::string>{"TEMU_NOT_LOGGED_IN", "SHOP_MISMATCH"}));
  EXPECT_TRUE(collect_page_checks(Json("TEMU_NOT_LOGGED_IN")).empty());
}

TEST(DailyReportDates, PreviousBusinessDay) {
  struct Case {
    const char* date;
    std::string expected;
  };
  const Case cases[] = {{"2024-03-01", "2024-02-29"}, {"2025-01-01", "2024-12-31"}, {"2023-03-01", "2023-02-28"},
                        {"2024-02-30", ""},           {"2024-5-01", "2024-04-30"},  {"20240501", ""}};
  for (const auto& c : cases) EXPECT_EQ(previous_business_day(c.date).value_or(""), c.expected) << c.date;
}

TEST(TemplateReferences, SharedPerShopAndLegacyForms) {
  struct Case {
    const char* name;
    Json scope;
    std::uint64_t shop;
    std::string id;
    std::string error;
  };
  std::string chinese_128;
  for (int i = 0; i < 128; ++i) chinese_128 += "模";
  const Case cases[] = {
      {"shared", {{"complianceTemplates", {{"mode", "shared"}, {"sourceMallId", "+77"}, {"reference", " t1 "}}}}, 77, "t1", ""},
      {"per shop", {{"complianceTemplates", {{"mode", "perShop"}, {"byShop", {{"123", "t2"}}}}}}, 123, "t2", ""},
      {"bad mode", {{"complianceTemplates", nullptr}}, 0, "", "合规模板模式无效。"},
      {"shared shop zero", {{"complianceTemplates", {{"mode", "shared"}, {"sourceMallId", 0}, {"reference", "t"}}}}, 0, "",
       "模板所属店铺格式无效。"},
      {"legacy array", {{"templateShop", R"(["s1","55"])"}, {"templateRef", "t3"}}, 55, "t3", ""},
      {"legacy own shop", {{"templateShop", ""}, {"templateRef", "t4"}}, 123, "t4", ""},
      {"legacy empty subject", {{"templateShop", R"(["",55])"}, {"templateRef", "t3"}}, 0, "", "模板所属店铺格式无效。"},
      {"128 characters", {{"templateRef", chinese_128}}, 123, chinese_128, ""},
      {"129 characters", {{"templateRef", chinese_128 + "板"}}, 0, "", "执行店铺的合规模板引用无效。"},
      {"blank id", {{"templateRef", "  "}}, 0, "", "执行店铺的合规模板引用无效。"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_template_reference(c.scope, 123);
    EXPECT_EQ(rule_error(resolved), c.error) << c.name;
    if (resolved) {
      EXPECT_EQ(resolved->shop_id, c.shop) << c.name;
      EXPECT_EQ(resolved->template_id, c.id) << c.name;
    }
  }
}

TEST(TemplateReferences, CrossShopContentLosesTheShopBoundKinds) {
  const Json item{{"mallId", "77"},
                  {"platform", 1},
                  {"data", {{{"task_type", 25}}, {{"task_type", 3}}, {{"task_type", "4"}}, {{"task_type", 84}}}}};
  EXPECT_EQ(template_content_for_shop(item, 77, 77).value_or(Json()).size(), 4u);
  EXPECT_EQ(template_content_for_shop(item, 77, 78).value_or(Json()), (Json{{{"task_type", 3}}}));
  const Json only_bound{{"mallId", 77}, {"platform", 1}, {"data", {{{"task_type", 60}}}}};
  EXPECT_EQ(rule_error(template_content_for_shop(only_bound, 77, 78)), "共用模板没有可跨店应用的合规信息。");
  const Json other_platform{{"mallId", 77}, {"platform", 3}, {"data", {{{"task_type", 1}}}}};
  EXPECT_EQ(rule_error(template_content_for_shop(other_platform, 77, 77)), "合规模板归属或内容无效。");
}

}  // namespace
