// The host's side of the cloud tasks queued for a plug-in query port: the
// hand-out, where the toolbox token is put in the clear for the one message,
// and the reply stored as the task's result. Every change is a
// compare-and-set statement or a short immediate transaction, as the desktop
// program reroutes and cancels the same rows at any moment.
#include "desktop_core/cloud_tasks.hpp"

#include "desktop_core/cloud_task_results.hpp"
#include "desktop_core/plugin_query.hpp"
#include "desktop_core/try.hpp"
#include "platform/secret.hpp"
#include "row_statements.hpp"

namespace desktop_core {
namespace {

using rows::execute;

// The open cloud task a reply answers, read by a statement that is finished
// before anything else writes.
struct OpenPluginTask {
  std::string attempt_id;
  std::string payload;
};

Result<std::optional<OpenPluginTask>> find_open_plugin_task(sql::Connection& db, std::string_view connection_id,
                                                            std::string_view task_id, std::int64_t now) {
  ZARN_TRY(row, (rows::select_row<std::string, std::string>(
                    db,
                    "SELECT attempt_id,payload FROM desktop_dispatch_task WHERE connection=:connection "
                    "AND task_id=:task AND delivered=1 AND result IS NULL AND cancelled=0 AND deadline>:now "
                    "AND json_extract(payload,'$.type')='query_request'",
                    {{":connection", connection_id}, {":task", task_id}, {":now", now}})));
  if (!row) return std::optional<OpenPluginTask>{};
  auto& [attempt, payload] = *row;
  return std::optional<OpenPluginTask>(OpenPluginTask{std::move(attempt), std::move(payload)});
}

}  // namespace

Result<std::optional<json::Value>> next_dispatch_delivery(const std::filesystem::path& state_path,
                                                          std::string_view connection_id) {
  ZARN_TRY(opened, rows::now_then_connect(state_path));
  auto& [now, db] = opened;
  // Reroutes and cancels of the desktop see the row queued or delivered,
  // never half rewritten; any failure rolls back and leaves it queued.
  ZARN_TRY(transaction, sql::Transaction::begin(db, sql::Transaction::Kind::Immediate));

  ZARN_TRY(row, (rows::select_row<std::string, std::string, std::string>(
                    db,
                    "SELECT payload,task_id,attempt_id FROM desktop_dispatch_task WHERE connection=:connection "
                    "AND deadline>:now AND delivered=0 AND cancelled=0 AND result IS NULL "
                    "AND json_extract(payload,'$.type')='query_request' "
                    "AND EXISTS(SELECT 1 FROM desktop_plugin_query_port WHERE connection=:connection "
                    "AND last_seen BETWEEN :live_since AND :now)",
                    {{":connection", connection_id}, {":now", now}, {":live_since", now - plugin_port_live_seconds}})));
  if (!row) return std::optional<json::Value>{};
  auto& [queued, task_id, attempt_id] = *row;
  auto parsed = json::parse(queued);
  if (!parsed) return std::unexpected(ErrorCode::StaleClaim);
  json::Value reduced = std::move(*parsed);
  const bool overview = json::is_string_equal(json::find_path(reduced, {"action"}), sync_overview_action);

  std::optional<std::string> token;
  std::optional<json::Value> context;
  if (reduced.is_object()) {
    if (const auto found = reduced.find("overviewContext"); found != reduced.end()) {
      context = std::move(*found);
      reduced.erase(found);
    }
    if (const auto blob = reduced.find("protectedToken"); blob != reduced.end()) {
      token = decrypt_protected_token(*blob);
      reduced.erase(blob);
    }
  }
  std::optional<json::Value> message;
  if (token) {
    message = insert_toolbox_token(reduced, *token);
    platform::secure_wipe(*token);
  }
  // Only a delivered overview keeps its context and blob, for a reroute and
  // for the result mapping; every other row, a refused one included, is
  // stored without the blob. An overview whose token was usable but had no
  // data to go into keeps its context: only the blob goes.
  if (overview && token && !message && context) reduced["overviewContext"] = std::move(*context);
  const std::string stored = message && overview ? queued : json::write(reduced);
  const std::optional<std::string> result =
      message ? std::nullopt : std::optional<std::string>(credential_failure_result(task_id, attempt_id));
  ZARN_TRY_VOID(execute(db,
                        "UPDATE desktop_dispatch_task SET delivered=1,payload=:payload,result=:result,progress_at=:now "
                        "WHERE connection=:connection",
                        {{":connection", connection_id}, {":payload", stored}, {":result", result}, {":now", now}}));
  ZARN_TRY_VOID(transaction.commit());
  return message;
}

Result<std::optional<std::string>> store_dispatch_result(const std::filesystem::path& state_path,
                                                         std::string_view connection_id, const json::Value& reply) {
  const json::Value* request_id = json::find_path(reply, {"requestId"});
  if (!json::is_string_equal(json::find_path(reply, {"type"}), "query_result") || !request_id || !request_id->is_string()) {
    return std::optional<std::string>{};
  }
  const std::string& task_id = request_id->get_ref<const std::string&>();
  ZARN_TRY(opened, rows::connect_then_now(state_path));
  auto& [now, db] = opened;

  ZARN_TRY(task, find_open_plugin_task(db, connection_id, task_id, now));
  if (!task) return std::optional<std::string>{};
  auto payload = json::parse(task->payload);
  if (!payload) return std::unexpected(ErrorCode::StaleClaim);
  const json::Value* action = json::find_path(*payload, {"action"});

  if (json::is_string_equal(action, sync_overview_action)) {
    json::Value result = map_sync_overview_result(*payload, reply);
    result["taskId"] = task_id;
    result["attemptId"] = task->attempt_id;
    ZARN_TRY(stored, execute(db,
                             "UPDATE desktop_dispatch_task SET result=:result,"
                             "payload=json_remove(payload,'$.protectedToken') "
                             "WHERE connection=:connection AND task_id=:task AND attempt_id=:attempt "
                             "AND delivered=1 AND cancelled=0 AND result IS NULL AND deadline>:now",
                             {{":connection", connection_id},
                              {":task", task_id},
                              {":attempt", task->attempt_id},
                              {":result", json::write(result)},
                              {":now", now}}));
    if (stored != 1) return std::optional<std::string>{};  // cancelled or expired in between
    return std::optional<std::string>(std::string(sync_overview_action));
  }
  if (json::is_string_equal(action, upload_compliance_action)) {
    const ComplianceOutcome outcome = map_upload_compliance_result(reply);
    const json::Value result = {
        {"attemptId", task->attempt_id},
        {"failureReason", outcome.failure_reason ? json::Value(*outcome.failure_reason) : json::Value(nullptr)},
        {"status", outcome.status},
        {"taskId", task_id},
        {"units", outcome.units ? json::Value(*outcome.units) : json::Value(nullptr)},
    };
    // The token left the row when the upload was handed over.
    ZARN_TRY_VOID(store_dispatch_progress(state_path, connection_id, task_id, task->attempt_id, json::write(result)));
    return std::optional<std::string>(std::string(upload_compliance_action));
  }
  return std::optional<std::string>{};
}

}  // namespace desktop_core
