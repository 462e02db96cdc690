// What the extension answers and the host stores for the desktop to read:
// the reply to a plug-in question (read as the stored text is read, then
// checked for each of the four questions), and a task's reply turned into
// its stored result (the overview sync and the compliance upload), with
// the page checks a stored result carries. Checks: an accepted reply is the
// one asked for and its data meets the question (a shop list of platform 1
// without a shop twice, a boolean login state); a refused one says why;
// a stored result has one of its statuses.
#include <set>
#include <string>
#include <string_view>

#include "desktop_core/cloud_task_results.hpp"
#include "desktop_core/json.hpp"
#include "dispatch/routes.hpp"
#include "model/task_records.hpp"
#include "queries/plugin_queries.hpp"
#include "support.hpp"

namespace {

namespace core = desktop_core;
namespace json = desktop_core::json;

constexpr std::string_view request_id = "5f0c3c1e-8a2b-4d6e-9f10-2a3b4c5d6e7f";

void check_query_reply(const json::Value& reply) {
  const std::array<core::PluginQueryAction, 4> actions{
      core::CheckTemuLogin{}, core::GetTemuShops{}, core::GetComplianceFilterConfig{.mall_id = "634418212233"},
      core::GetComplianceCategories{.parent_cat_id = 0, .mall_id = "634418212233"}};
  for (const auto& action : actions) {
    const auto parsed = zarn::queries::parse_plugin_reply(action, request_id, reply);
    if (!parsed) {
      fuzz::require(!parsed.error().stage.empty() && !parsed.error().reason.empty() && !parsed.error().message.empty(),
                    "a refused reply does not say why");
      continue;
    }
    fuzz::require(reply.is_object() && reply.value("requestId", "") == request_id, "a reply to another question is taken");
    fuzz::require(parsed->is_object() && *parsed == reply.at("data"), "the data taken is not the reply's");
    fuzz::require(!zarn::queries::parse_plugin_reply(action, "another-request", reply).has_value(),
                  "a reply is taken for any question");
    if (std::holds_alternative<core::CheckTemuLogin>(action))
      fuzz::require(parsed->at("loggedIn").is_boolean(), "a login state that is not a boolean");
    if (std::holds_alternative<core::GetTemuShops>(action)) {
      const auto list = model::read_shop_list(*parsed);
      fuzz::require(list.has_value() && list->platform == 1, "a shop list that does not read");
      std::set<std::string> seen;
      for (const auto& shop : list->mall_list) fuzz::require(seen.insert(shop.mall_id).second, "a shop listed twice");
    }
  }
}

void check_task_results(const json::Value& reply) {
  const json::Value stored_payload = {
      {"type", "query_request"},
      {"requestId", "task-1"},
      {"action", "SYNC_OVERVIEW"},
      {"data", {{"subjectId", "subject-1"}, {"mallId", "634418212233"}}},
      {"overviewContext", {{"profileId", "c3d2e1f0-0000-4000-8000-000000000001"}, {"scope", {{"businessDate", "2026-12-15"}}}}}};
  const auto overview = core::map_sync_overview_result(stored_payload, reply);
  fuzz::require(overview.is_object(), "an overview result that is not an object");
  const auto status = overview.value("status", "");
  fuzz::require(status == "SUCCEEDED" || status == "FAILED", "an overview result of another status");
  if (status == "SUCCEEDED")
    fuzz::require(overview.contains("overviewContext") && overview["overviewContext"].is_object(),
                  "a succeeded overview without its context");
  else
    fuzz::require(overview.contains("failureReason"), "a failed overview without a reason");

  const auto compliance = core::map_upload_compliance_result(reply);
  fuzz::require(compliance.status == "SUCCEEDED" || compliance.status == "FAILED" || compliance.status == "UNCERTAIN",
                "a compliance result of another status");

  if (reply.is_object())
    if (const auto checks = reply.find("pageChecks"); checks != reply.end() && checks->is_array()) {
      const auto codes = zarn::dispatch::collect_page_checks(zarn::cloud::Json::parse(checks->dump()));
      for (const auto& code : codes) fuzz::require(zarn::dispatch::is_page_check_code(code), "an unknown page check");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The stored text reads as the desktop reads it.
  const auto reply = json::parse(fuzz::text_of(data, size));
  if (!reply) return 0;
  check_query_reply(*reply);
  check_task_results(*reply);
  return 0;
}
