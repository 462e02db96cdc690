// Rule operations. One table-like visit turns each operation into its
// request (method, path, query, body, whether 46106 means "not the
// execution device", the log word); everything around it, the preparation,
// the two generation checks and the reply reading, is the same for all
// fourteen and lives once in `run_rule_operation`.
#include "automation/rules.hpp"

#include <variant>

#include <fmt/format.h>

#include "automation/task_photos.hpp"
#include "cloud/cloud_log.hpp"
#include "cloud/device.hpp"
#include "cloud/device_requests.hpp"
#include "cloud/url.hpp"
#include "desktop_core/secret.hpp"
#include "desktop_core/try.hpp"
#include "queries/plugin_queries.hpp"

namespace zarn::cloud {

namespace {

using namespace model::rule_op;

// Compared with the reply code only when the request's `device_check` is set: saving a report
// plan, or switching one on. Any other operation leaves this code to `read_envelope_data`.
constexpr std::int64_t code_not_execution_device = 46106;
constexpr std::string_view photo_action = "UPLOAD_PHOTOS";

// Joins the lambdas given to `std::visit` into one callable, so the alternative's type picks the
// handler. There is no catch-all lambda, so an operation kind added to the variant without a
// handler stops the build.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};


// Filled by position in `describe`, so a field moved or inserted here shifts every initialiser
// there. The last two fields are left at their defaults and set by name.
struct RuleRequest {
  std::string method;
  std::string path;
  std::vector<QueryPair> query;
  // Empty sends the request without a body, not with an empty JSON object.
  std::optional<Json> body;
  bool device_check = false;
  std::string_view log_name;  // empty: no status line
  // Points at the caller's `forwarded`, not at `body`, so it stays valid when this struct is
  // moved. Null means no target check and no `bindSelectedShops` in the query.
  const Json* bound_value = nullptr;  // the rule or plan whose targets a binding save checks
  bool photo_rule_check = false;
};

Json small_body(const std::string& id, std::uint64_t version) { return Json{{"id", id}, {"version", version}}; }
Json toggle_body(bool enabled, const std::string& id, std::uint64_t version) {
  return Json{{"id", id}, {"version", version}, {"enabled", enabled}};
}

// Performs no I/O. `forwarded` is written by the two save operations and must outlive the result,
// because `bound_value` may point to it. The body is a separate copy, so a later change to
// `forwarded` would not reach the service.
RuleRequest describe(const model::RuleOperation& operation, Json& forwarded) {
  return std::visit(
      Overloaded{
          [](const RegisterExecutionPresence&) {
            return RuleRequest{"POST", "/rules/execution-device/presence", {{"event", "LOGIN"}}, {}, false, "login"};
          },
          [](const ClearExecutionPresence&) {
            return RuleRequest{"POST", "/rules/execution-device/presence", {{"event", "LOGOUT"}}, {}, false, "logout"};
          },
          [](const ExecutionDevice&) { return RuleRequest{"GET", "/rules/execution-device", {}, {}, false, "read"}; },
          [](const SelectExecutionDevice& op) {
            return RuleRequest{
                "POST", "/rules/execution-device", {{"revision", std::to_string(op.revision)}}, {}, false, "select"};
          },
          [](const List& op) {
            return RuleRequest{"GET", "/rules", {{"platform", std::to_string(op.platform)}}, {}, false, {}};
          },
          [&](const Save& op) {
            forwarded = Json(op.rule);
            RuleRequest request{"POST", "/rules", {}, forwarded, false, {}};
            if (op.bind_selected_shops) request.bound_value = &forwarded;
            // A rule that is not an object, or has no `action`, skips the photo check and is
            // forwarded as it is.
            const auto action = forwarded.is_object() ? forwarded.find("action") : forwarded.end();
            request.photo_rule_check = action != forwarded.end() && *action == photo_action;
            return request;
          },
          [](const ListReports& op) {
            return RuleRequest{
                "GET", "/rules/report-plans", {{"platform", std::to_string(op.platform)}}, {}, false, {}};
          },
          [&](const SaveReport& op) {
            forwarded = Json(op.plan);
            RuleRequest request{"POST", "/rules/report-plans", {}, forwarded, true, {}};
            if (op.bind_selected_shops) request.bound_value = &forwarded;
            return request;
          },
          [](const DeleteReport& op) {
            return RuleRequest{"POST", "/rules/report-plans/delete", {}, small_body(op.id, op.version), false, {}};
          },
          [](const ToggleReport& op) {
            // `op.enabled` doubles as `device_check`: switching a plan on can answer with the
            // execution-device text, while switching it off treats 46106 like any other reply
            // code.
            return RuleRequest{
                "POST", "/rules/report-plans/toggle", {}, toggle_body(op.enabled, op.id, op.version), op.enabled, {}};
          },
          [](const ReportLogs& op) {
            return RuleRequest{"GET",
                               "/rules/report-plans/logs",
                               {{"planId", op.plan_id},
                                {"page", std::to_string(op.page)},
                                {"size", std::to_string(rule_log_page_size)}},
                               {},
                               false,
                               {}};
          },
          [](const Toggle& op) {
            return RuleRequest{"POST", "/rules/toggle", {}, toggle_body(op.enabled, op.id, op.version), false, {}};
          },
          [](const Delete& op) {
            return RuleRequest{"POST", "/rules/delete", {}, small_body(op.id, op.version), false, {}};
          },
          [](const Logs& op) {
            // Logs of a task rule are read from the task list filtered by `ruleId`, unlike report
            // logs, which have their own path under the plans.
            return RuleRequest{
                "GET",
                "/tasks",
                {{"ruleId", op.rule_id}, {"page", std::to_string(op.page)}, {"size", std::to_string(rule_log_page_size)}},
                {},
                false,
                {}};
          },
      },
      operation);
}

// Debug form of an optional: None, Some(7), Some(true), Some("0a1b2c3d").
std::string shown(const std::optional<std::string>& text) {
  return text ? fmt::format("Some(\"{}\")", *text) : std::string("None");
}
// An optional string takes the non-template overload above, which wins at an equal match; that is
// why strings are quoted and numbers and flags are not.
template <class T>
std::string shown(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// The three member readers treat a missing key, a wrong type and a non-object alike, as no value.
// They serve the status line, so an odd reply shows as None there instead of failing an operation
// that succeeded.
std::optional<std::string> text_member(const Json& data, std::string_view key) {
  if (!data.is_object()) return std::nullopt;
  const auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
std::optional<std::uint64_t> count_member(const Json& data, std::string_view key) {
  if (!data.is_object()) return std::nullopt;
  const auto it = data.find(key);
  if (it == data.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned values are read directly, since one above the signed 64-bit maximum would not survive
  // the signed read below. A signed -1 gives no value, and 3.0 is already refused above as a
  // non-integer.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  return value < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(value));
}
std::optional<bool> flag_member(const Json& data, std::string_view key) {
  if (!data.is_object()) return std::nullopt;
  const auto it = data.find(key);
  if (it == data.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Ids are cut to their last eight digits before they reach the log. `row` supplies this computer's
// ids and `data` the service's view of the executor, so one line lets the two be compared.
void log_execution_device(std::string_view operation, const DeviceLinkRow& row, const Json& data) {
  cloud_log(app::server_requests_target, app::LogLevel::Info,
            fmt::format("event=execution_device_status operation={} install_suffix={} local_device_suffix={} "
                        "executor_suffix={} login_record_count={} current_device={} revision={} handoff_blocked={}",
                        operation, shown(uuid_suffix(row.install_id)), shown(uuid_suffix(row.device_id)),
                        shown(uuid_suffix(text_member(data, "deviceId"))),
                        shown(count_member(data, "loggedInDeviceCount")), shown(flag_member(data, "currentDevice")),
                        shown(count_member(data, "revision")), shown(flag_member(data, "handoffBlocked"))));
}

}  // namespace

// For 123e4567-e89b-12d3-a456-426614174000 the result is 14174000. A missing id and one that does
// not parse both give no value.
std::optional<std::string> uuid_suffix(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  auto uuid = parse_uuid(*id);
  if (!uuid) return std::nullopt;
  return uuid->substr(uuid->size() - 8);
}

Result<void> verify_rule_targets(const Cloud& cloud, std::uint64_t generation, std::string_view account_id,
                                 const Json& value) {
  return queries::query_plugin_shops(cloud, generation, account_id, desktop_core::json::Value(value));
}

// Preparation runs from cheap local checks to photo reading and the target check, and the request
// goes out last, so a failure in any of them sends nothing to the rule service.
Result<Json> run_rule_operation(const Cloud& cloud, std::string_view expected_account, model::RuleOperation operation,
                                TargetCheck check_targets) {
  // Taken before the account and the device row are read, so a sign-in change during any later
  // step shows up in the generation checks around the request.
  ZARN_TRY(generation, device_generation(cloud));
  ZARN_TRY(account, require_account_id(cloud));
  ZARN_TRY(row, read_device_link_row(cloud.store_path));
  // Three accounts must agree: the one the caller expects, the one signed in and the one the
  // device was authorised for. Without this, a stale page could act with another account's device
  // token.
  if (expected_account != account || row.account_id != account) return fail(rules_account_mismatch_text);
  if (!row.token) return fail(authorize_device_first_text);
  ZARN_TRY(device_token, desktop_core::unprotect_with_dpapi(*row.token));
  ZARN_TRY(base, check_device_environment(cloud, row.base_url));
  const auto operation_base = base + std::string(device_api_suffix);
  // The client itself is not kept; this makes a client failure end the operation before photos are
  // read or target shops are checked.
  ZARN_TRY_VOID(http_client(cloud));

  // Declared outside `describe` because `described.bound_value` may point into it until the target
  // check is done.
  Json forwarded;
  auto described = describe(operation, forwarded);
  if (described.photo_rule_check) {
    const auto scope = forwarded.find("scope");
    // The check runs on a throwaway payload holding just the scope. The base64 data that
    // `prepare_photo_task` adds is dropped with it, and the saved rule keeps its photo references.
    // A missing scope becomes null and fails there with the mode text.
    Json photo_task{{"scope", scope == forwarded.end() ? Json(nullptr) : *scope}};
    ZARN_TRY_VOID(prepare_photo_task(cloud, account, photo_task));
  }
  if (described.bound_value) {
    ZARN_TRY_VOID(check_targets(cloud, generation, account, *described.bound_value));
    // Added once the targets have passed, and before the query string is built below, or the
    // service would not be asked to bind.
    described.query.emplace_back("bindSelectedShops", "true");
  }
  const auto url = operation_base + described.path + query_string(described.query);
  auto request = described.body ? json_request(described.method, url, *described.body)
                                : make_request(described.method, url);

  // The photo and target checks can take time, so the account is compared again right before the
  // token is used.
  ZARN_TRY_VOID(ensure_device_unchanged(cloud, generation, account));
  auto reply = send_device_request_raw(cloud, std::move(request),
                                       DeviceCall{operation_base, std::string(device_token), generation, account});
  // Runs before the reply is looked at, even when sending failed, so a sign-in change takes
  // precedence over a transport error or a service message.
  ZARN_TRY_VOID(ensure_device_unchanged(cloud, generation, account));
  if (!reply) return std::unexpected(std::move(reply).error());
  // Must come before `read_envelope_data`, so that this code gets its own text instead of the
  // general handling of reply codes.
  if (described.device_check && integer_code(*reply) == code_not_execution_device)
    return fail(not_execution_device_text);
  ZARN_TRY(data, read_envelope_data(*reply));
  // Reached on success only. The row was read before the request, so the line shows this
  // computer's ids as they were then.
  if (!described.log_name.empty()) log_execution_device(described.log_name, row, data);
  return std::move(data);
}

}  // namespace zarn::cloud
