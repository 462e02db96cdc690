// Result forwarding. A row is deleted only once the cloud acknowledged its
// completion, so a crash anywhere in between sends the same body again
// (under a new request id) on the next pass and never loses a result. The
// report built from `overviewContext` is written back into the row by a
// compare-and-set before it is sent, so it is built at most once.
#include "dispatch/results.hpp"

#include <fmt/format.h>

#include "cloud/cloud_log.hpp"
#include "cloud/device.hpp"
#include "desktop_core/dispatch.hpp"
#include "desktop_core/json.hpp"
#include "desktop_core/try.hpp"
#include "desktop_core/uuid.hpp"
#include "dispatch/daily_report.hpp"
#include "dispatch/routes.hpp"

namespace zarn::dispatch {

namespace {

using cloud::Json;


desktop_core::DispatchTaskKey key_of(const desktop_core::DispatchResult& row) {
  return {row.connection, row.task_id, row.attempt_id};
}

std::string_view logged_status(const Json& result) {
  if (result.is_object()) {
    const auto status = result.find("status");
    if (status != result.end() && (*status == "SUCCEEDED" || *status == "UNCERTAIN"))
      return status->get_ref<const std::string&>();
  }
  return "FAILED";
}

Result<void> send_heartbeat_or_cancel(const PassContext& pass, const desktop_core::DispatchResult& row) {
  auto beat = cloud::send_and_read_envelope(
      *pass.client, device_post(pass, "/tasks/heartbeat", Json{{"taskId", row.task_id}, {"attemptId", row.attempt_id}}));
  if (beat && *beat == false) return {};
  cloud::cloud_log(app::task_target, app::LogLevel::Warn,
                   fmt::format("event=lease_ended task={} attempt={}", row.task_id, row.attempt_id));
  auto cancelled = desktop_core::cancel_dispatch_task(desktop_core::StateStore{pass.state_path}, key_of(row),
                                                      desktop_core::CancelForm::MarkCancelled);
  if (!cancelled) return std::unexpected(desktop_core::message_text(cancelled.error()));
  return {};
}

// Turns `overviewContext` into `reportData` (or a failed status) and stores
// the new result in place of the text scanned.
Result<void> settle_report(const PassContext& pass, const desktop_core::DispatchResult& row, Json& result) {
  auto context = std::move(result["overviewContext"]);
  result.erase("overviewContext");
  auto report = build_daily_report(*pass.cloud, pass.device.account_id, context);
  if (report) {
    result["reportData"] = std::move(*report);
  } else {
    result["status"] = "FAILED";
    result["failureReason"] = std::move(report).error();
  }
  ZARN_TRY_VOID(cloud::ensure_device_unchanged(*pass.cloud, pass.device.generation, pass.device.account_id));
  auto replaced =
      desktop_core::replace_dispatch_result(desktop_core::StateStore{pass.state_path}, row, desktop_core::json::Value(result));
  if (!replaced) return std::unexpected(desktop_core::message_text(replaced.error()));
  return {};
}

// Sends the completion; a row is deleted only once it is acknowledged.
Result<void> complete(const PassContext& pass, const desktop_core::DispatchResult& row, const Json& body,
                      std::string_view status, std::string_view page_checks) {
  auto request = device_post(pass, "/tasks/complete", body);
  const auto request_id = desktop_core::new_uuid_v4_text();
  request.set_header("X-Request-Id", request_id);
  const bool acknowledged = cloud::send_and_read_envelope(*pass.client, std::move(request)).has_value();
  cloud::cloud_log(app::plugin_messaging_target, app::LogLevel::Info,
                   fmt::format("event=plugin_result task={} attempt={} status={} page_checks={}", row.task_id,
                               row.attempt_id, status, page_checks));
  cloud::cloud_log(app::server_requests_target, app::LogLevel::Info,
                   fmt::format("event=task_result_forwarded request_id={} task={} attempt={} task_status={} "
                               "acknowledged={}",
                               request_id, row.task_id, row.attempt_id, status, acknowledged));
  if (!acknowledged) return {};
  auto deleted = desktop_core::cancel_dispatch_task(desktop_core::StateStore{pass.state_path}, key_of(row),
                                                    desktop_core::CancelForm::Delete);
  if (!deleted) return std::unexpected(desktop_core::message_text(deleted.error()));
  return {};
}

Result<void> forward_result(const PassContext& pass, const desktop_core::DispatchResult& row) {
  auto read = desktop_core::json::parse_ordered(*row.result, {.skip_byte_order_mark = true});
  if (!read) {
    // A result that does not read would hold up every later row until its
    // deadline: the task is settled as failed instead.
    cloud::cloud_log(app::task_target, app::LogLevel::Warn,
                     fmt::format("event=task_result_unreadable task={} attempt={}", row.task_id, row.attempt_id));
    const Json failed{{"taskId", row.task_id},
                      {"attemptId", row.attempt_id},
                      {"status", "FAILED"},
                      {"failureReason", task_result_invalid_text}};
    return complete(pass, row, failed, "FAILED", "None");
  }
  auto& result = *read;
  if (result.is_object() && result.contains("overviewContext")) ZARN_TRY_VOID(settle_report(pass, row, result));
  std::string page_checks = "None";
  if (result.is_object() && result.contains("pageChecks")) {
    if (const auto& checks = result["pageChecks"]; checks.is_array())
      page_checks = fmt::format("Some({})", debug_list(collect_page_checks(checks)));
    result.erase("pageChecks");
  }
  return complete(pass, row, result, logged_status(result), page_checks);
}

}  // namespace

cloud::HttpRequest device_post(const PassContext& pass, std::string_view path, const Json& body) {
  auto request = cloud::json_request("POST", pass.device.device_base + std::string(path), body);
  request.set_header("Authorization", "Bearer " + pass.device.device_token);
  return request;
}

Result<void> forward_task_results(const PassContext& pass) {
  auto rows = desktop_core::scan_dispatch_results(desktop_core::StateStore{pass.state_path}, pass.device.account_id);
  if (!rows) return std::unexpected(desktop_core::message_text(rows.error()));
  for (const auto& row : *rows) {
    ZARN_TRY_VOID(cloud::ensure_device_unchanged(*pass.cloud, pass.device.generation, pass.device.account_id));
    if (!row.result)
      ZARN_TRY_VOID(send_heartbeat_or_cancel(pass, row));
    else
      ZARN_TRY_VOID(forward_result(pass, row));
  }
  return {};
}

}  // namespace zarn::dispatch
