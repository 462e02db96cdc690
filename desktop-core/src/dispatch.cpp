#include "desktop_core/dispatch.hpp"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "desktop_core/secret.hpp"
#include "row_statements.hpp"

namespace desktop_core {
namespace {

using rows::connect_then_now;
using rows::execute;
using rows::now_then_connect;
using rows::prepare_bound;

constexpr std::string_view capability_separator = ",";

// Every separator splits, so an empty column gives one empty entry.
std::vector<std::string> split_capabilities(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const auto at = text.find(capability_separator);
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + capability_separator.size());
  }
}

std::string join_capabilities(std::span<const std::string> capabilities) {
  return fmt::format("{}", fmt::join(capabilities, capability_separator));
}

std::int64_t flag(bool value) { return value ? 1 : 0; }

Result<void> stale_unless_one(Result<std::int64_t> changed) {
  if (!changed) return std::unexpected(changed.error());
  if (*changed != 1) return std::unexpected(ErrorCode::StaleClaim);
  return {};
}

Result<void> done(Result<std::int64_t> changed) {
  if (!changed) return std::unexpected(changed.error());
  return {};
}

bool port_matches(const DispatchPort& port, const ConnectionSession& session) {
  return port.desktop == session.desktop_dispatch && port.subject_id == session.subject_id &&
         port.shop_id == session.shop_id &&
         std::ranges::find(port.capabilities, read_shop_context_action) != port.capabilities.end();
}

std::string shop_context_payload(const ConnectionSession& session, std::string_view task_id,
                                 std::string_view attempt_id, std::int64_t deadline) {
  json::Ordered payload = json::Ordered::object();
  payload["taskId"] = task_id;
  payload["attemptId"] = attempt_id;
  payload["platform"] = 1;
  payload["accountId"] = session.account_id;
  payload["subjectId"] = session.subject_id;
  payload["shopId"] = session.shop_id;
  payload["action"] = read_shop_context_action;
  payload["deadline"] = deadline;
  payload["leaseUntil"] = deadline;
  payload["scope"] = json::Ordered::object();
  if (session.desktop_dispatch) payload["authorization"] = "desktop";
  return json::write(payload);
}

// Every refusal to store a credential is the same error, and nothing is
// written: the payload only gains `protectedToken` once all checks passed.
Result<void> add_protected_token(json::Ordered& payload, std::string_view token) {
  if (token.empty()) return std::unexpected(ErrorCode::ComplianceCredential);
  if (!payload.is_object()) return std::unexpected(ErrorCode::ComplianceCredential);
  const auto action = payload.find("action");
  if (action == payload.end() || !action->is_string()) return std::unexpected(ErrorCode::ComplianceCredential);
  if (const auto& name = action->get_ref<const std::string&>();
      name != upload_compliance_action && name != sync_overview_action) {
    return std::unexpected(ErrorCode::ComplianceCredential);
  }
  const auto data = payload.find("data");
  if (data == payload.end() || !data->is_object() || data->contains("token")) {
    return std::unexpected(ErrorCode::ComplianceCredential);
  }
  auto blob = protect_with_dpapi(token);
  if (!blob) return std::unexpected(ErrorCode::ComplianceCredential);
  payload["protectedToken"] = *blob;
  return {};
}

// Reads the leading text columns of a row into the given fields, in order.
Result<void> read_texts(const sql::Statement& row, std::initializer_list<std::string*> fields) {
  int column = 0;
  for (std::string* field : fields) {
    auto text = row.column_text(column++);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  return {};
}

Result<DispatchPort> read_port_row(const sql::Statement& row) {
  DispatchPort port;
  std::string capabilities;
  if (auto read = read_texts(row, {&port.connection, &port.account_id, &port.subject_id, &port.shop_id, &capabilities});
      !read) {
    return std::unexpected(read.error());
  }
  port.capabilities = split_capabilities(capabilities);
  auto busy = row.column_int64(5);
  if (!busy) return std::unexpected(busy.error());
  auto desktop = row.column_int64(6);
  if (!desktop) return std::unexpected(desktop.error());
  auto profile = row.column_optional_text(7);
  if (!profile) return std::unexpected(profile.error());
  port.busy = *busy != 0;
  port.desktop = *desktop != 0;
  port.profile_id = std::move(*profile);
  return port;
}

}  // namespace

Result<void> purge_expired_dispatch_tasks(sql::Connection& db, std::int64_t now) {
  return done(execute(db, "DELETE FROM desktop_dispatch_task WHERE deadline<=?1", now));
}

Result<DispatchPort> request_shop_context(const StateStore& store, const ConnectionSession& session,
                                          std::string_view task_id, std::string_view attempt_id) {
  auto ports = list_dispatch_ports(store, session.account_id, session.desktop_dispatch);
  if (!ports) return std::unexpected(ports.error());
  const auto matches = [&](const DispatchPort& port) { return port_matches(port, session); };
  const auto chosen = std::ranges::find_if(*ports, matches);
  if (chosen == ports->end() || chosen->busy) return std::unexpected(ErrorCode::StaleClaim);
  // The request must go to exactly one idle connection.
  if (std::find_if(std::next(chosen), ports->end(), matches) != ports->end()) {
    return std::unexpected(ErrorCode::StaleClaim);
  }
  auto now = current_unix_seconds();
  if (!now) return std::unexpected(now.error());
  const std::int64_t deadline = *now + shop_context_request_seconds;
  const DispatchTask task{chosen->connection, std::string(task_id), std::string(attempt_id),
                          shop_context_payload(session, task_id, attempt_id, deadline), deadline};
  if (auto queued = enqueue_dispatch_task(store, *chosen, task, session.account_id); !queued) {
    return std::unexpected(queued.error());
  }
  return *chosen;
}

Result<std::vector<DispatchPort>> list_dispatch_ports(const StateStore& store, std::string_view account_id,
                                                      bool desktop) {
  auto opened = connect_then_now(store.path);
  if (!opened) return std::unexpected(opened.error());
  auto& [now, db] = *opened;
  if (auto purged = purge_expired_dispatch_tasks(db, now); !purged) return std::unexpected(purged.error());
  auto statement = prepare_bound(
      db,
      "SELECT c.id,c.account_id,c.subject_id,c.shop_id,p.capabilities, "
      "EXISTS (SELECT 1 FROM desktop_dispatch_task t WHERE t.connection=c.id) AS busy, "
      "EXISTS(SELECT 1 FROM desktop_dispatch_context d WHERE d.connection=c.id) AS desktop, "
      "profile.profile_id "
      "FROM desktop_dispatch_port p JOIN desktop_connection c ON c.id=p.connection "
      "LEFT JOIN desktop_connection_profile profile ON profile.connection=c.id "
      "WHERE (c.account_id=?1 OR (?4 AND desktop)) AND c.last_seen BETWEEN ?2 AND ?3 "
      "AND (?4 OR NOT EXISTS (SELECT 1 FROM desktop_dispatch_task t WHERE t.connection=c.id))",
      account_id, now - connection_live_seconds, now, flag(desktop));
  if (!statement) return std::unexpected(statement.error());
  std::vector<DispatchPort> ports;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto port = read_port_row(*statement);
    if (!port) return std::unexpected(port.error());
    ports.push_back(std::move(*port));
  }
  return ports;
}

Result<void> enqueue_dispatch_task(const StateStore& store, const DispatchPort& port, const DispatchTask& task,
                                   std::string_view account_id) {
  if (account_id.empty() || (!port.desktop && port.account_id != account_id)) {
    return std::unexpected(ErrorCode::StaleClaim);
  }
  auto opened = now_then_connect(store.path);
  if (!opened) return std::unexpected(opened.error());
  auto& [now, db] = *opened;
  return stale_unless_one(execute(
      db,
      "INSERT OR IGNORE INTO desktop_dispatch_task(connection,account_id,task_id,attempt_id,deadline,payload) "
      "SELECT c.id,?12,?5,?6,?7,?8 FROM desktop_connection c JOIN desktop_dispatch_port p ON c.id=p.connection "
      "WHERE c.id=?1 AND (?13 OR c.account_id=?2) AND c.subject_id=?3 AND c.shop_id=?4 "
      "AND c.last_seen BETWEEN ?9 AND ?10 AND ?7>?10 AND p.capabilities=?11 "
      "AND ?13=EXISTS(SELECT 1 FROM desktop_dispatch_context d WHERE d.connection=c.id) "
      "AND ?14 IS (SELECT profile_id FROM desktop_connection_profile WHERE connection=c.id)",
      port.connection, port.account_id, port.subject_id, port.shop_id, task.task_id, task.attempt_id, task.deadline,
      task.payload, now - connection_live_seconds, now, join_capabilities(port.capabilities), account_id,
      flag(port.desktop), port.profile_id));
}

Result<std::optional<ConnectionSession>> read_shop_context_result(const StateStore& store,
                                                                  const DispatchTaskKey& key) {
  auto opened = connect_then_now(store.path);
  if (!opened) return std::unexpected(opened.error());
  auto& [now, db] = *opened;
  auto statement = prepare_bound(
      db,
      "SELECT t.result FROM desktop_dispatch_task t JOIN desktop_connection c ON c.id=t.connection "
      "WHERE t.connection=?1 AND t.task_id=?2 AND t.attempt_id=?3 AND t.cancelled=0 AND t.deadline>?4 "
      "AND c.last_seen BETWEEN ?5 AND ?4 "
      "AND CASE WHEN json_extract(t.payload,'$.authorization')='desktop' "
      "THEN EXISTS(SELECT 1 FROM desktop_dispatch_context d WHERE d.connection=c.id) "
      "ELSE c.account_id=t.account_id END "
      "AND c.subject_id=json_extract(t.payload,'$.subjectId') AND c.shop_id=json_extract(t.payload,'$.shopId') "
      "AND json_extract(t.payload,'$.action')='READ_SHOP_CONTEXT'",
      key.connection, key.task_id, key.attempt_id, now, now - connection_live_seconds);
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(ErrorCode::StaleClaim);
  auto result = statement->column_optional_text(0);
  if (!result) return std::unexpected(result.error());
  if (!*result) return std::optional<ConnectionSession>{};
  auto session = parse_connection_session(**result);
  if (!session) return std::unexpected(session.error());
  return std::optional<ConnectionSession>(std::move(*session));
}

Result<void> enqueue_plugin_dispatch_task(const StateStore& store, std::string_view profile_id,
                                          std::string_view account_id, const DispatchTask& task,
                                          std::string_view token) {
  auto payload = json::parse_ordered(task.payload);
  if (!payload) return std::unexpected(ErrorCode::StaleClaim);
  if (auto protected_ok = add_protected_token(*payload, token); !protected_ok) {
    return std::unexpected(protected_ok.error());
  }
  auto opened = now_then_connect(store.path);
  if (!opened) return std::unexpected(opened.error());
  auto& [now, db] = *opened;
  return stale_unless_one(execute(
      db,
      "INSERT OR IGNORE INTO desktop_dispatch_task"
      "(connection,account_id,task_id,attempt_id,deadline,payload,progress_at) "
      "SELECT connection,?3,?4,?5,?6,?7,?8 FROM desktop_plugin_query_port "
      "WHERE connection=?1 AND profile_id=?2 AND last_seen BETWEEN ?9 AND ?8 AND ?6>?8 "
      "AND (SELECT count(*) FROM desktop_plugin_query_port WHERE profile_id=?2 AND last_seen BETWEEN ?9 AND ?8)=1",
      task.connection, profile_id, account_id, task.task_id, task.attempt_id, task.deadline, json::write(*payload),
      now, now - plugin_port_live_seconds));
}

Result<void> cancel_dispatch_task(const StateStore& store, const DispatchTaskKey& key, CancelForm form) {
  auto db = connect_state_database(store.path);
  if (!db) return std::unexpected(db.error());
  const std::string_view sql =
      form == CancelForm::MarkCancelled
          ? "UPDATE desktop_dispatch_task SET cancelled=1,payload=json_remove(payload,'$.protectedToken') "
            "WHERE connection=?1 AND task_id=?2 AND attempt_id=?3"
          : "DELETE FROM desktop_dispatch_task WHERE connection=?1 AND task_id=?2 AND attempt_id=?3";
  return done(execute(*db, sql, key.connection, key.task_id, key.attempt_id));
}

Result<void> cancel_unfinished_dispatch_tasks(const StateStore& store) {
  auto db = connect_state_database(store.path);
  if (!db) return std::unexpected(db.error());
  return done(execute(*db,
                      "UPDATE desktop_dispatch_task SET cancelled=1,payload=json_remove(payload,'$.protectedToken') "
                      "WHERE result IS NULL"));
}

Result<bool> reroute_sync_overview(const StateStore& store, std::string_view connection,
                                   std::string_view account_id, std::string_view subject_id,
                                   std::string_view mall_id, std::string_view profile_id) {
  auto opened = now_then_connect(store.path);
  if (!opened) return std::unexpected(opened.error());
  auto& [now, db] = *opened;
  auto changed = execute(
      db,
      "UPDATE OR IGNORE desktop_dispatch_task SET connection=?1,delivered=0 "
      "WHERE deadline>?6 AND account_id=?2 AND cancelled=0 AND result IS NULL "
      "AND json_extract(payload,'$.action')='SYNC_OVERVIEW' "
      "AND json_extract(payload,'$.overviewContext.profileId')=?3 "
      "AND json_extract(payload,'$.data.subjectId')=?4 AND json_extract(payload,'$.data.mallId')=?5 "
      "AND ((connection=?1 AND delivered=1 AND progress_at<=?6-60) "
      "OR (connection!=?1 AND NOT EXISTS (SELECT 1 FROM desktop_plugin_query_port p "
      "WHERE p.connection=desktop_dispatch_task.connection AND p.last_seen BETWEEN ?7 AND ?6))) "
      "AND EXISTS (SELECT 1 FROM desktop_plugin_query_port p "
      "WHERE p.connection=?1 AND p.profile_id=?3 AND p.last_seen BETWEEN ?7 AND ?6) "
      "AND (SELECT count(*) FROM desktop_plugin_query_port p "
      "WHERE p.profile_id=?3 AND p.last_seen BETWEEN ?7 AND ?6)=1",
      connection, account_id, profile_id, subject_id, mall_id, now, now - plugin_port_live_seconds);
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

Result<std::vector<DispatchResult>> scan_dispatch_results(const StateStore& store, std::string_view account_id) {
  auto opened = now_then_connect(store.path);
  if (!opened) return std::unexpected(opened.error());
  auto& [now, db] = *opened;
  auto statement = prepare_bound(
      db,
      "SELECT t.connection,t.task_id,t.attempt_id,t.result FROM desktop_dispatch_task t "
      "WHERE account_id=?1 AND deadline>?2 "
      "AND COALESCE(json_extract(payload,'$.action'),'')!='READ_SHOP_CONTEXT' "
      "AND (result IS NOT NULL "
      "OR (cancelled=0 AND progress_at BETWEEN ?3 AND ?2 "
      "AND EXISTS( SELECT 1 FROM desktop_dispatch_port p WHERE p.connection=t.connection)) "
      "OR (cancelled=0 AND json_extract(payload,'$.action')='SYNC_OVERVIEW') "
      "OR (cancelled=0 AND json_extract(payload,'$.type')='query_request' "
      "AND EXISTS(SELECT 1 FROM desktop_plugin_query_port p "
      "WHERE p.connection=t.connection AND p.last_seen BETWEEN ?4 AND ?2)))",
      account_id, now, now - dispatch_progress_live_seconds, now - plugin_port_live_seconds);
  if (!statement) return std::unexpected(statement.error());
  std::vector<DispatchResult> results;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    DispatchResult result;
    if (auto read = read_texts(*statement, {&result.connection, &result.task_id, &result.attempt_id}); !read) {
      return std::unexpected(read.error());
    }
    auto text = statement->column_optional_text(3);
    if (!text) return std::unexpected(text.error());
    result.result = std::move(*text);
    results.push_back(std::move(result));
  }
  return results;
}

Result<void> replace_dispatch_result(const StateStore& store, const DispatchResult& scanned,
                                     const json::Value& new_result) {
  auto opened = connect_then_now(store.path);
  if (!opened) return std::unexpected(opened.error());
  auto& [now, db] = *opened;
  return stale_unless_one(execute(db,
                                  "UPDATE desktop_dispatch_task SET result=?4 WHERE connection=?1 AND task_id=?2 "
                                  "AND attempt_id=?3 AND cancelled=0 AND result=?5 AND deadline>?6",
                                  scanned.connection, scanned.task_id, scanned.attempt_id,
                                  json::write(new_result), scanned.result, now));
}

Result<bool> dispatch_work_pending(const StateStore& store) {
  auto opened = connect_then_now(store.path);
  if (!opened) return std::unexpected(opened.error());
  auto& [now, db] = *opened;
  return rows::select_flag(
      db,
      "SELECT EXISTS(SELECT 1 FROM desktop_dispatch_task WHERE deadline>?1 "
      "AND (result IS NULL AND cancelled=0 OR result IS NOT NULL "
      "AND COALESCE(json_extract(payload,'$.action'),'')!='READ_SHOP_CONTEXT'))",
      now);
}

Result<bool> connection_has_dispatch_task(const StateStore& store, std::string_view connection) {
  auto opened = now_then_connect(store.path);
  if (!opened) return std::unexpected(opened.error());
  auto& [now, db] = *opened;
  if (auto purged = purge_expired_dispatch_tasks(db, now); !purged) return std::unexpected(purged.error());
  return rows::select_flag(db, "SELECT EXISTS(SELECT 1 FROM desktop_dispatch_task WHERE connection=?1)",
                           connection);
}

// ---- Host side ------------------------------------------------------------

Result<void> register_dispatch_port(const std::filesystem::path& state_path, std::string_view connection_id,
                                    std::span<const std::string> capabilities, bool desktop) {
  auto db = connect_state_database(state_path);
  if (!db) return std::unexpected(db.error());
  if (capabilities.empty()) {
    return done(execute(*db, "DELETE FROM desktop_dispatch_port WHERE connection=?1", connection_id));
  }
  return stale_unless_one(execute(
      *db,
      "INSERT INTO desktop_dispatch_port(connection,capabilities) SELECT c.id,?2 FROM desktop_connection c "
      "WHERE c.id=?1 AND subject_id!='' AND shop_id!='' "
      "AND (?3 = EXISTS(SELECT 1 FROM desktop_dispatch_context d WHERE d.connection=c.id)) "
      "AND (?3 OR account_id!='') "
      "ON CONFLICT(connection) DO UPDATE SET capabilities=excluded.capabilities",
      connection_id, join_capabilities(capabilities), flag(desktop)));
}

Result<void> store_shop_context_result(const std::filesystem::path& state_path, std::string_view connection_id,
                                       std::string_view task_id, std::string_view attempt_id,
                                       const ConnectionSession& session) {
  const std::string text = json::write(session_to_json(session));
  auto opened = connect_then_now(state_path);
  if (!opened) return std::unexpected(opened.error());
  auto& [now, db] = *opened;
  return stale_unless_one(execute(
      db,
      "UPDATE desktop_dispatch_task SET result=?4 WHERE connection=?1 AND task_id=?2 AND attempt_id=?3 "
      "AND cancelled=0 AND delivered=1 AND deadline>?5 AND (result IS NULL OR result=?4) "
      "AND json_extract(payload,'$.action')='READ_SHOP_CONTEXT' AND account_id=?6 "
      "AND json_extract(payload,'$.subjectId')=?7 AND json_extract(payload,'$.shopId')=?8 "
      "AND EXISTS(SELECT 1 FROM desktop_connection c WHERE c.id=?1 AND c.subject_id=?7 AND c.shop_id=?8 "
      "AND c.last_seen BETWEEN ?9 AND ?5 "
      "AND CASE WHEN json_extract(payload,'$.authorization')='desktop' "
      "THEN EXISTS(SELECT 1 FROM desktop_dispatch_context d WHERE d.connection=c.id) "
      "ELSE c.account_id=?6 END)",
      connection_id, task_id, attempt_id, text, now, session.account_id, session.subject_id, session.shop_id,
      now - connection_live_seconds));
}

Result<void> store_dispatch_progress(const std::filesystem::path& state_path, std::string_view connection_id,
                                     std::string_view task_id, std::string_view attempt_id,
                                     const std::optional<std::string>& result) {
  auto opened = connect_then_now(state_path);
  if (!opened) return std::unexpected(opened.error());
  auto& [now, db] = *opened;
  auto changed = execute(db,
                         "UPDATE desktop_dispatch_task SET progress_at=?4,result=?5 WHERE connection=?1 "
                         "AND task_id=?2 AND attempt_id=?3 AND delivered>0 AND deadline>?4 "
                         "AND (result IS NULL OR result=?5) "
                         "AND (?5 IS NULL OR COALESCE(json_extract(payload,'$.action'),'')!='READ_SHOP_CONTEXT')",
                         connection_id, task_id, attempt_id, now, result);
  if (!changed) return std::unexpected(changed.error());
  if (*changed < 1) return std::unexpected(ErrorCode::StaleClaim);
  return {};
}

Result<std::optional<DeliveredDispatch>> mark_dispatch_delivered(const std::filesystem::path& state_path,
                                                                 std::string_view connection_id) {
  auto opened = now_then_connect(state_path);
  if (!opened) return std::unexpected(opened.error());
  auto& [now, db] = *opened;
  auto statement = prepare_bound(
      db,
      "UPDATE desktop_dispatch_task SET delivered=CASE WHEN cancelled=1 THEN 2 ELSE 1 END "
      "WHERE connection=?1 AND deadline>?2 AND result IS NULL "
      "AND ( (cancelled=1 AND delivered=1) OR (cancelled=0 AND delivered=0 "
      "AND EXISTS(SELECT 1 FROM desktop_dispatch_port p JOIN desktop_connection c ON c.id=p.connection "
      "WHERE c.id=?1 AND c.last_seen BETWEEN ?3 AND ?2))) "
      "RETURNING payload,cancelled",
      connection_id, now, now - connection_live_seconds);
  if (!statement) return std::unexpected(statement.error());
  std::optional<DeliveredDispatch> delivered;
  // Stepped to the end so the update is complete before the connection closes.
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto payload = statement->column_text(0);
    if (!payload) return std::unexpected(payload.error());
    auto cancelled = statement->column_int64(1);
    if (!cancelled) return std::unexpected(cancelled.error());
    delivered = DeliveredDispatch{std::move(*payload), *cancelled != 0};
  }
  return delivered;
}

}  // namespace desktop_core
