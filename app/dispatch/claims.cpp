// A claimed task checked against its route, and the queries the extension receives for it.
#include "dispatch/claims.hpp"

#include <algorithm>

#include "desktop_core/json.hpp"
#include "desktop_core/try.hpp"
#include "dispatch/compliance_filter.hpp"

namespace zarn::dispatch {

namespace {

using desktop_core::json::at_path;

// Turns a claimed task into a claim payload, and a claim into the query the extension receives.
// read_claimed_task holds the task against its route and lease and writes the claim as JSON text;
// sync_overview_query and build_extension_payload read a parsed claim by key, so the names written
// there must match the ones looked up here. Refusals come back as error text in the Result, and no
// state is kept between calls.
bool non_empty_string(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// The perShop key of a shop: the compact JSON array [subject, shop].
std::string shop_key(const Json& subject, const Json& shop) { return Json::array({subject, shop}).dump(); }

}  // namespace

Result<ClaimedDispatch> read_claimed_task(const LivePluginRoute& route, std::string_view reported_profile_id,
                                          std::string_view account_id, model::ClaimedTask task) {
  // Checked before anything is built, so a task for another profile, shop or subject, or an action
  // the route does not list, ends in the same mismatch text.
  if (task.profile_id != reported_profile_id || task.platform != 1 || task.mall_id != route.mall_id ||
      task.subject_id != route.subject_id || std::ranges::find(route.capabilities, task.action) == route.capabilities.end())
    return std::unexpected(std::string(claim_mismatch_text));
  ZARN_TRY(now, cloud::unix_now());
  // A lease that ends in the current second counts as expired: with now at 100, lease_until 100 is
  // refused and 101 passes.
  if (task.lease_until <= static_cast<std::int64_t>(now)) return std::unexpected(std::string(claim_mismatch_text));
  auto scope = desktop_core::json::parse_ordered(task.scope_json, {.skip_byte_order_mark = true});
  if (!scope) return std::unexpected(std::string(scope_unreadable_text));
  Json payload{{"taskId", task.id},
               {"attemptId", task.attempt_id},
               {"profileId", task.profile_id},
               {"accountId", account_id},
               {"platform", 1},
               {"shopId", task.mall_id},
               {"subjectId", task.subject_id},
               {"action", task.action},
               {"deadline", task.deadline},
               {"leaseUntil", task.lease_until},
               {"scope", std::move(*scope)}};
  if (route.desktop_authorization) payload["authorization"] = "desktop";
  // payload already holds its own copies of the ids, so they can be moved out of task here; moving
  // them before payload is built could put emptied strings into the JSON.
  return ClaimedDispatch{.connection_id = route.connection_id,
                         .task_id = std::move(task.id),
                         .attempt_id = std::move(task.attempt_id),
                         .payload = desktop_core::json::write(payload),
                         .deadline = task.deadline};
}

Result<cloud::LoginSession> account_login(const cloud::Cloud& cloud, std::string_view account_id) {
  ZARN_TRY(login, cloud::current_login(cloud));
  // No login, another account's login and a device-only login share one error, so a caller cannot
  // tell them apart.
  if (!login || login->account_id != account_id || login->device_only)
    return std::unexpected(std::string(toolbox_login_expired_text));
  return std::move(*login);
}

// The host finds the overview's context beside `data`, at the top of the
// queued payload: it reroutes and maps the result by it there.
Json sync_overview_query(const Json& claim) {
  return Json{{"type", "query_request"},
              {"requestId", at_path(claim, {"taskId"})},
              {"action", "SYNC_OVERVIEW"},
              {"data", {{"subjectId", at_path(claim, {"subjectId"})}, {"mallId", at_path(claim, {"shopId"})}}},
              {"overviewContext",
               {{"profileId", at_path(claim, {"profileId"})}, {"scope", at_path(claim, {"scope"})}}}};
}

Result<Json> build_extension_payload(const Json& claim) {
  const auto& subject = at_path(claim, {"subjectId"});
  const auto& shop = at_path(claim, {"shopId"});
  const auto& task_id = at_path(claim, {"taskId"});
  if (!non_empty_string(subject)) return std::unexpected(std::string("Temu 主体为空"));
  if (!non_empty_string(shop)) return std::unexpected(std::string("Temu 店铺为空"));
  if (!task_id.is_string() || !cloud::parse_uuid(task_id.get_ref<const std::string&>()))
    return std::unexpected(std::string("任务标识无效"));
  const auto& filters = at_path(claim, {"scope", "filters"});
  const auto& mode = at_path(filters, {"mode"});
  Json filter;
  // In perShop mode the filter is stored under the compact array text of subject and shop: subject
  // "7" and shop "9" look up ["7","9"], and a key saved with a space after the comma would not
  // match.
  if (mode == "shared")
    filter = at_path(filters, {"shared"});
  else if (mode == "perShop")
    filter = at_path(filters, {"perShop", shop_key(subject, shop)});
  else
    return std::unexpected(std::string("请重新保存合规任务的商品 SPU 范围。"));
  ZARN_TRY(conditions, build_compliance_conditions(filter));
  // read_claimed_task writes no complianceTemplate, so the claim must have gained a non-empty
  // array before it gets here.
  const auto& templates = at_path(claim, {"complianceTemplate"});
  if (!templates.is_array() || templates.empty()) return std::unexpected(std::string("合规模板为空"));
  // Has to be read before conditions.conditions is moved into the query below. An empty object is
  // the one case that sets allowUnfiltered.
  const bool unfiltered = conditions.conditions.is_object() && conditions.conditions.empty();
  return Json{{"type", "query_request"},
              {"requestId", task_id},
              {"action", "UPLOAD_COMPLIANCE"},
              {"data",
               {{"subjectId", subject},
                {"mallId", shop},
                {"conditions", std::move(conditions.conditions)},
                {"allowUnfiltered", unfiltered},
                {"complianceTemplate", templates},
                {"conditionSnapshot", std::move(conditions.condition_snapshot)}}}};
}

}  // namespace zarn::dispatch
