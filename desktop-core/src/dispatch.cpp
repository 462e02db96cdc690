// The dispatch tables from both sides. Each operation opens its own
// connection and changes rows with one compare-and-set statement (the row
// must still look as the caller saw it), so a race lost to the other
// program, another host or the clock shows as StaleClaim, never as a row
// half taken. Liveness windows are the constants of dispatch.hpp.
#include "desktop_core/dispatch.hpp"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "desktop_core/secret.hpp"
#include "desktop_core/try.hpp"
#include "row_statements.hpp"

namespace desktop_core {
namespace {

using rows::connect_then_now;
using rows::execute;
using rows::now_then_connect;
using rows::prepare_bound;
using rows::select_flag;

constexpr std::string_view capability_separator = ",";

// Every separator splits, so an empty column gives one empty entry.
std::vector<std::string> split_capabilities(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const auto at = text.find(capability_separator);
    // For the last piece `at` is npos and substr takes all that is left, so the piece is stored
    // before the loop returns. "a,b" gives two entries.
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + capability_separator.size());
  }
}

// Must undo split_capabilities exactly, because enqueue_dispatch_task compares the joined text
// with the stored column. An empty column becomes one empty entry and joins back to an empty text,
// so the round trip holds.
std::string join_capabilities(std::span<const std::string> capabilities) {
  return fmt::format("{}", fmt::join(capabilities, capability_separator));
}

// Turns a changed-row count into the verdict of a compare-and-set: one row is success, any other
// count is StaleClaim. Database errors pass through unchanged and are not mistaken for a lost
// race.
Result<void> stale_unless_one(Result<std::int64_t> changed) {
  ZARN_TRY(count, std::move(changed));
  if (count != 1) return std::unexpected(ErrorCode::StaleClaim);
  return {};
}

// For statements where changing no row is a normal outcome: the count is dropped and only a
// database error is passed on.
Result<void> done(Result<std::int64_t> changed) {
  ZARN_TRY_VOID(std::move(changed));
  return {};
}

// The account is not compared here. For a session without desktop dispatch the listing query has
// already filtered on it, and for desktop dispatch a port may belong to another account.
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
  // The key is left out for other sessions. The queries that read or store the result test it to
  // decide whether the connection needs a dispatch-context row or a matching account.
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
  // Only these two actions may carry a credential; a payload with any other action is refused, not
  // queued without its token.
  if (const auto& name = action->get_ref<const std::string&>();
      name != upload_compliance_action && name != sync_overview_action) {
    return std::unexpected(ErrorCode::ComplianceCredential);
  }
  const auto data = payload.find("data");
  // A payload that already has a token inside its data is refused, so that a plain copy cannot be
  // stored beside the protected one.
  if (data == payload.end() || !data->is_object() || data->contains("token")) {
    return std::unexpected(ErrorCode::ComplianceCredential);
  }
  auto blob = protect_with_dpapi(token);
  if (!blob) return std::unexpected(ErrorCode::ComplianceCredential);  // the text of the failure is not shown
  payload["protectedToken"] = *blob;
  return {};
}

using PortRow = std::tuple<std::string, std::string, std::string, std::string, std::string, bool, bool,
                           std::optional<std::string>>;

// The row is taken by value and the bindings refer to that copy, which is why the strings can be
// moved out.
DispatchPort port_of(PortRow row) {
  auto& [connection, account, subject, shop, capabilities, busy, desktop, profile] = row;
  return DispatchPort{std::move(connection), std::move(account), std::move(subject), std::move(shop),
                      split_capabilities(capabilities), busy, desktop, std::move(profile)};
}

}  // namespace

Result<void> purge_expired_dispatch_tasks(sql::Connection& db, std::int64_t now) {
  // A task whose deadline equals now has expired. The other statements ask for deadline>now, so no
  // row counts as both live and expired: with a deadline of 100 it is live at 99 and gone at 100.
  return done(execute(db, "DELETE FROM desktop_dispatch_task WHERE deadline<=:now", {{":now", now}}));
}

// Picks the single port that fits the session, queues a context request for it and returns that
// port, so the caller knows which connection to ask read_shop_context_result about.
Result<DispatchPort> request_shop_context(const StateStore& store, const ConnectionSession& session,
                                          std::string_view task_id, std::string_view attempt_id) {
  ZARN_TRY(ports, list_dispatch_ports(store, session.account_id, session.desktop_dispatch));
  const auto matches = [&](const DispatchPort& port) { return port_matches(port, session); };
  const auto chosen = std::ranges::find_if(ports, matches);
  // The busy test matters for desktop sessions, whose listing includes ports that already hold a
  // task. For the others the query has left those out.
  if (chosen == ports.end() || chosen->busy) return std::unexpected(ErrorCode::StaleClaim);
  // The request must go to exactly one idle connection.
  if (std::find_if(std::next(chosen), ports.end(), matches) != ports.end()) {
    // A second match is enough to refuse even when it is busy, since it would be unclear which of
    // the two should answer.
    return std::unexpected(ErrorCode::StaleClaim);
  }
  ZARN_TRY(now, current_unix_seconds());
  const std::int64_t deadline = now + shop_context_request_seconds;
  const DispatchTask task{chosen->connection, std::string(task_id), std::string(attempt_id),
                          shop_context_payload(session, task_id, attempt_id, deadline), deadline};
  // The listing and this insert are separate steps, so the port may change in between. The insert
  // checks the listed fields again and returns StaleClaim if one has moved on.
  ZARN_TRY_VOID(enqueue_dispatch_task(store, *chosen, task, session.account_id));
  return *chosen;
}

Result<std::vector<DispatchPort>> list_dispatch_ports(const StateStore& store, std::string_view account_id,
                                                      bool desktop) {
  ZARN_TRY(opened, connect_then_now(store.path));
  auto& [now, db] = opened;
  // Expired tasks go first; otherwise a leftover row would still make its connection look busy in
  // the query below.
  ZARN_TRY_VOID(purge_expired_dispatch_tasks(db, now));
  // The inner join drops connections without a registered port, while the left join keeps those
  // without a profile, whose profile id is then empty. The upper bound on last_seen also excludes
  // a row stamped later than now, for example after the clock was set back. With :desktop false,
  // busy ports are filtered out; with it true they are returned and flagged.
  ZARN_TRY(statement,
           prepare_bound(db,
                         "SELECT c.id,c.account_id,c.subject_id,c.shop_id,p.capabilities, "
                         "EXISTS (SELECT 1 FROM desktop_dispatch_task t WHERE t.connection=c.id) AS busy, "
                         "EXISTS(SELECT 1 FROM desktop_dispatch_context d WHERE d.connection=c.id) AS desktop, "
                         "profile.profile_id "
                         "FROM desktop_dispatch_port p JOIN desktop_connection c ON c.id=p.connection "
                         "LEFT JOIN desktop_connection_profile profile ON profile.connection=c.id "
                         "WHERE (c.account_id=:account OR (:desktop AND desktop)) "
                         "AND c.last_seen BETWEEN :live_since AND :now "
                         "AND (:desktop OR NOT EXISTS (SELECT 1 FROM desktop_dispatch_task t WHERE t.connection=c.id))",
                         {{":account", account_id},
                          {":live_since", now - connection_live_seconds},
                          {":now", now},
                          {":desktop", desktop}}));
  std::vector<DispatchPort> ports;
  for (;;) {
    ZARN_TRY(row, (statement.next_row<std::string, std::string, std::string, std::string, std::string, bool, bool,
                                      std::optional<std::string>>()));
    if (!row) return ports;
    ports.push_back(port_of(std::move(*row)));
  }
}

Result<void> enqueue_dispatch_task(const StateStore& store, const DispatchPort& port, const DispatchTask& task,
                                   std::string_view account_id) {
  // An empty account is refused for each kind of port. A desktop port may serve a task for an
  // account other than its own, so the equality test applies only to the rest.
  if (account_id.empty() || (!port.desktop && port.account_id != account_id)) {
    return std::unexpected(ErrorCode::StaleClaim);
  }
  // Two details of the statement below matter. The profile is compared with IS, because = would
  // not match NULL with NULL and a port without a profile could never be used. OR IGNORE turns a
  // conflict with a task already held by the connection into zero changed rows, which is reported
  // as StaleClaim.
  ZARN_TRY(opened, now_then_connect(store.path));
  auto& [now, db] = opened;
  // The insert is a compare-and-set against the port as listed: each listed
  // field must still hold, or no row goes in.
  return stale_unless_one(execute(
      db,
      "INSERT OR IGNORE INTO desktop_dispatch_task(connection,account_id,task_id,attempt_id,deadline,payload) "
      "SELECT c.id,:account,:task,:attempt,:deadline,:payload "
      "FROM desktop_connection c JOIN desktop_dispatch_port p ON c.id=p.connection "
      "WHERE c.id=:connection AND (:desktop OR c.account_id=:port_account) AND c.subject_id=:subject "
      "AND c.shop_id=:shop AND c.last_seen BETWEEN :live_since AND :now AND :deadline>:now "
      "AND p.capabilities=:capabilities "
      "AND :desktop=EXISTS(SELECT 1 FROM desktop_dispatch_context d WHERE d.connection=c.id) "
      "AND :profile IS (SELECT profile_id FROM desktop_connection_profile WHERE connection=c.id)",
      {{":connection", port.connection},
       {":port_account", port.account_id},
       {":subject", port.subject_id},
       {":shop", port.shop_id},
       {":task", task.task_id},
       {":attempt", task.attempt_id},
       {":deadline", task.deadline},
       {":payload", task.payload},
       {":live_since", now - connection_live_seconds},
       {":now", now},
       {":capabilities", join_capabilities(port.capabilities)},
       {":account", account_id},
       {":desktop", port.desktop},
       {":profile", port.profile_id}}));
}

// Has three outcomes for a polling caller: StaleClaim when the request or its connection no longer
// holds, an empty optional while the answer is still awaited, and the session once it is stored.
Result<std::optional<ConnectionSession>> read_shop_context_result(const StateStore& store,
                                                                  const DispatchTaskKey& key) {
  ZARN_TRY(opened, connect_then_now(store.path));
  auto& [now, db] = opened;
  // The connection is checked again at reading time: it must be live and still show the subject
  // and shop the request was made for, so an answer is dropped if the browser has since moved to
  // another shop. When the payload has no authorization key, the comparison yields NULL and CASE
  // falls to the account test.
  ZARN_TRY(row, rows::select_row<std::optional<std::string>>(
                    db,
                    "SELECT t.result FROM desktop_dispatch_task t JOIN desktop_connection c ON c.id=t.connection "
                    "WHERE t.connection=:connection AND t.task_id=:task AND t.attempt_id=:attempt "
                    "AND t.cancelled=0 AND t.deadline>:now "
                    "AND c.last_seen BETWEEN :live_since AND :now "
                    "AND CASE WHEN json_extract(t.payload,'$.authorization')='desktop' "
                    "THEN EXISTS(SELECT 1 FROM desktop_dispatch_context d WHERE d.connection=c.id) "
                    "ELSE c.account_id=t.account_id END "
                    "AND c.subject_id=json_extract(t.payload,'$.subjectId') "
                    "AND c.shop_id=json_extract(t.payload,'$.shopId') "
                    "AND json_extract(t.payload,'$.action')='READ_SHOP_CONTEXT'",
                    {{":connection", key.connection},
                     {":task", key.task_id},
                     {":attempt", key.attempt_id},
                     {":now", now},
                     {":live_since", now - connection_live_seconds}}));
  if (!row) return std::unexpected(ErrorCode::StaleClaim);
  const auto& [result] = *row;
  if (!result) return std::optional<ConnectionSession>{};
  ZARN_TRY(session, parse_connection_session(*result));
  return std::optional<ConnectionSession>(std::move(session));
}

Result<void> enqueue_plugin_dispatch_task(const StateStore& store, std::string_view profile_id,
                                          std::string_view account_id, const DispatchTask& task,
                                          std::string_view token) {
  auto payload = json::parse_ordered(task.payload);
  if (!payload) return std::unexpected(ErrorCode::StaleClaim);
  // The token is checked and protected before the database is opened, so a refused credential
  // leaves no row behind.
  ZARN_TRY_VOID(add_protected_token(*payload, token));
  ZARN_TRY(opened, now_then_connect(store.path));
  auto& [now, db] = opened;
  // The row is inserted only if the named connection has a live query port for the profile and is
  // the only one: with two live ports the count is 2 and the result is StaleClaim. progress_at
  // starts at now, so the stall test in reroute_sync_overview measures from the hand-in until
  // progress is reported.
  return stale_unless_one(execute(
      db,
      "INSERT OR IGNORE INTO desktop_dispatch_task"
      "(connection,account_id,task_id,attempt_id,deadline,payload,progress_at) "
      "SELECT connection,:account,:task,:attempt,:deadline,:payload,:now FROM desktop_plugin_query_port "
      "WHERE connection=:connection AND profile_id=:profile AND last_seen BETWEEN :live_since AND :now "
      "AND :deadline>:now AND (SELECT count(*) FROM desktop_plugin_query_port WHERE profile_id=:profile "
      "AND last_seen BETWEEN :live_since AND :now)=1",
      {{":connection", task.connection},
       {":profile", profile_id},
       {":account", account_id},
       {":task", task.task_id},
       {":attempt", task.attempt_id},
       {":deadline", task.deadline},
       {":payload", json::write(*payload)},
       {":now", now},
       {":live_since", now - plugin_port_live_seconds}}));
}

// Marking keeps the row, so that mark_dispatch_delivered can still hand out the cancellation, but
// strips the protected token from it. The other form removes the row at once, and nothing is
// announced. A key that matches no row is not an error in either form.
Result<void> cancel_dispatch_task(const StateStore& store, const DispatchTaskKey& key, CancelForm form) {
  ZARN_TRY(db, connect_state_database(store.path));
  const std::string_view sql =
      form == CancelForm::MarkCancelled
          ? "UPDATE desktop_dispatch_task SET cancelled=1,payload=json_remove(payload,'$.protectedToken') "
            "WHERE connection=:connection AND task_id=:task AND attempt_id=:attempt"
          : "DELETE FROM desktop_dispatch_task WHERE connection=:connection AND task_id=:task AND attempt_id=:attempt";
  return done(
      execute(db, sql, {{":connection", key.connection}, {":task", key.task_id}, {":attempt", key.attempt_id}}));
}

Result<void> cancel_unfinished_dispatch_tasks(const StateStore& store) {
  ZARN_TRY(db, connect_state_database(store.path));
  // Rows with a result are left alone, so answers that have arrived can still be collected by
  // scan_dispatch_results.
  return done(execute(db,
                      "UPDATE desktop_dispatch_task SET cancelled=1,payload=json_remove(payload,'$.protectedToken') "
                      "WHERE result IS NULL"));
}

// The extension goes on with a cloud task it was handed while the desktop
// was down, and its host stores the answer in the row: such a row stays open
// for the next pass to heartbeat. It keeps what the hand-over left in it (an
// overview its token, for a reroute after a stall). A shop-context request
// is cancelled even when delivered, since the probe that waited for it died
// with the program; the version-4 loop then announces the cancellation.
Result<void> cancel_dispatch_tasks_at_start(const StateStore& store) {
  ZARN_TRY(db, connect_state_database(store.path));
  // IS is needed where the payload may have no type. With =, a delivered row without one would
  // make the whole NOT condition NULL, and the update would skip it; IS gives 0 there, so the row
  // is cancelled.
  return done(execute(db,
                      "UPDATE desktop_dispatch_task SET cancelled=1,payload=json_remove(payload,'$.protectedToken') "
                      "WHERE result IS NULL "
                      "AND NOT (delivered=1 AND json_extract(payload,'$.type') IS 'query_request')"));
}

// Moves an unfinished overview task to the given connection and returns whether a row was moved.
// It applies in two cases: the task was delivered to this same connection but has shown no
// progress since the stall limit, or it sits on another connection whose query port is no longer
// live.
Result<bool> reroute_sync_overview(const StateStore& store, std::string_view connection,
                                   std::string_view account_id, std::string_view subject_id,
                                   std::string_view mall_id, std::string_view profile_id) {
  ZARN_TRY(opened, now_then_connect(store.path));
  auto& [now, db] = opened;
  // Setting delivered back to 0 lets the task be offered again. The target must be the only live
  // query port of the profile. OR IGNORE covers a target that already holds a task: the conflict
  // changes no row and the function returns false.
  ZARN_TRY(changed,
           execute(db,
                   "UPDATE OR IGNORE desktop_dispatch_task SET connection=:connection,delivered=0 "
                   "WHERE deadline>:now AND account_id=:account AND cancelled=0 AND result IS NULL "
                   "AND json_extract(payload,'$.action')='SYNC_OVERVIEW' "
                   "AND json_extract(payload,'$.overviewContext.profileId')=:profile "
                   "AND json_extract(payload,'$.data.subjectId')=:subject "
                   "AND json_extract(payload,'$.data.mallId')=:mall "
                   "AND ((connection=:connection AND delivered=1 AND progress_at<=:stalled_since) "
                   "OR (connection!=:connection AND NOT EXISTS (SELECT 1 FROM desktop_plugin_query_port p "
                   "WHERE p.connection=desktop_dispatch_task.connection "
                   "AND p.last_seen BETWEEN :live_since AND :now))) "
                   "AND EXISTS (SELECT 1 FROM desktop_plugin_query_port p "
                   "WHERE p.connection=:connection AND p.profile_id=:profile "
                   "AND p.last_seen BETWEEN :live_since AND :now) "
                   "AND (SELECT count(*) FROM desktop_plugin_query_port p "
                   "WHERE p.profile_id=:profile AND p.last_seen BETWEEN :live_since AND :now)=1",
                   {{":connection", connection},
                    {":account", account_id},
                    {":profile", profile_id},
                    {":subject", subject_id},
                    {":mall", mall_id},
                    {":now", now},
                    {":stalled_since", now - stalled_delivery_seconds},
                    {":live_since", now - plugin_port_live_seconds}}));
  // Finding nothing to move is an ordinary answer here, so it gives false and not StaleClaim.
  return changed == 1;
}

Result<std::vector<DispatchResult>> scan_dispatch_results(const StateStore& store, std::string_view account_id) {
  ZARN_TRY(opened, now_then_connect(store.path));
  auto& [now, db] = opened;
  // Returns finished tasks together with unfinished ones that still count as running, for which
  // the result is empty. An unfinished task counts through recent progress on a registered port,
  // as an overview, or as a query_request whose query port is live. COALESCE keeps payloads
  // without an action, since comparing NULL would drop them. Shop-context requests are left to
  // read_shop_context_result.
  ZARN_TRY(statement,
           prepare_bound(db,
                         "SELECT t.connection,t.task_id,t.attempt_id,t.result FROM desktop_dispatch_task t "
                         "WHERE account_id=:account AND deadline>:now "
                         "AND COALESCE(json_extract(payload,'$.action'),'')!='READ_SHOP_CONTEXT' "
                         "AND (result IS NOT NULL "
                         "OR (cancelled=0 AND progress_at BETWEEN :progress_since AND :now "
                         "AND EXISTS( SELECT 1 FROM desktop_dispatch_port p WHERE p.connection=t.connection)) "
                         "OR (cancelled=0 AND json_extract(payload,'$.action')='SYNC_OVERVIEW') "
                         "OR (cancelled=0 AND json_extract(payload,'$.type')='query_request' "
                         "AND EXISTS(SELECT 1 FROM desktop_plugin_query_port p "
                         "WHERE p.connection=t.connection AND p.last_seen BETWEEN :port_since AND :now)))",
                         {{":account", account_id},
                          {":now", now},
                          {":progress_since", now - dispatch_progress_live_seconds},
                          {":port_since", now - plugin_port_live_seconds}}));
  std::vector<DispatchResult> results;
  for (;;) {
    ZARN_TRY(row, (statement.next_row<std::string, std::string, std::string, std::optional<std::string>>()));
    if (!row) return results;
    auto& [connection, task, attempt, result] = *row;
    results.push_back(DispatchResult{std::move(connection), std::move(task), std::move(attempt), std::move(result)});
  }
}

Result<void> replace_dispatch_result(const StateStore& store, const DispatchResult& scanned,
                                     const json::Value& new_result) {
  ZARN_TRY(opened, connect_then_now(store.path));
  auto& [now, db] = opened;
  // The stored result must still equal the scanned text, so a result changed since the scan is not
  // overwritten. An entry scanned without a result cannot be replaced this way, because = against
  // NULL matches no row and gives StaleClaim.
  return stale_unless_one(execute(db,
                                  "UPDATE desktop_dispatch_task SET result=:new_result WHERE connection=:connection "
                                  "AND task_id=:task AND attempt_id=:attempt AND cancelled=0 AND result=:scanned "
                                  "AND deadline>:now",
                                  {{":connection", scanned.connection},
                                   {":task", scanned.task_id},
                                   {":attempt", scanned.attempt_id},
                                   {":new_result", json::write(new_result)},
                                   {":scanned", scanned.result},
                                   {":now", now}}));
}

Result<bool> dispatch_work_pending(const StateStore& store) {
  ZARN_TRY(opened, connect_then_now(store.path));
  auto& [now, db] = opened;
  // AND binds tighter than OR, so there are two cases: an open task without a result, of any
  // action, or a result that is not for a shop context. A shop-context request therefore counts
  // while it waits but no longer once answered.
  return select_flag(db,
                     "SELECT EXISTS(SELECT 1 FROM desktop_dispatch_task WHERE deadline>:now "
                     "AND (result IS NULL AND cancelled=0 OR result IS NOT NULL "
                     "AND COALESCE(json_extract(payload,'$.action'),'')!='READ_SHOP_CONTEXT'))",
                     {{":now", now}});
}

Result<bool> connection_has_dispatch_task(const StateStore& store, std::string_view connection) {
  ZARN_TRY(opened, now_then_connect(store.path));
  auto& [now, db] = opened;
  // Expired rows are removed first, so that they do not make the final test report a task.
  ZARN_TRY_VOID(purge_expired_dispatch_tasks(db, now));
  // Nothing reads a cloud task cancelled without a result: the host neither
  // offers it nor takes its answer, and announces no cancellation for it. Kept
  // until its deadline it would only hold the connection's primary key, so
  // that the cloud's next offer for this browser could never be queued.
  ZARN_TRY_VOID(done(execute(db,
                             "DELETE FROM desktop_dispatch_task WHERE connection=:connection AND cancelled=1 "
                             "AND result IS NULL AND json_extract(payload,'$.type') IS 'query_request'",
                             {{":connection", connection}})));
  // Any row left counts, including a cancelled one of another type, which may still have its
  // cancellation to announce.
  return select_flag(db, "SELECT EXISTS(SELECT 1 FROM desktop_dispatch_task WHERE connection=:connection)",
                     {{":connection", connection}});
}

// ---- Host side ------------------------------------------------------------

Result<void> register_dispatch_port(const std::filesystem::path& state_path, std::string_view connection_id,
                                    std::span<const std::string> capabilities, bool desktop) {
  ZARN_TRY(db, connect_state_database(state_path));
  // An empty list takes the port away. Removing a port that is not registered changes no row and
  // still succeeds.
  if (capabilities.empty()) {
    return done(execute(db, "DELETE FROM desktop_dispatch_port WHERE connection=:connection",
                        {{":connection", connection_id}}));
  }
  // The select yields a row only for a known connection with a subject and a shop, whose
  // dispatch-context row agrees with the desktop flag; without desktop dispatch an account is
  // needed too. If one of these fails, nothing is inserted and the caller gets StaleClaim.
  // Registering again replaces the capabilities and still counts as one changed row.
  return stale_unless_one(execute(
      db,
      "INSERT INTO desktop_dispatch_port(connection,capabilities) SELECT c.id,:capabilities FROM desktop_connection c "
      "WHERE c.id=:connection AND subject_id!='' AND shop_id!='' "
      "AND (:desktop = EXISTS(SELECT 1 FROM desktop_dispatch_context d WHERE d.connection=c.id)) "
      "AND (:desktop OR account_id!='') "
      "ON CONFLICT(connection) DO UPDATE SET capabilities=excluded.capabilities",
      {{":connection", connection_id}, {":capabilities", join_capabilities(capabilities)}, {":desktop", desktop}}));
}

Result<void> store_shop_context_result(const std::filesystem::path& state_path, std::string_view connection_id,
                                       std::string_view task_id, std::string_view attempt_id,
                                       const ConnectionSession& session) {
  // Written out once, because the same text is both stored and compared: sending an identical
  // answer again succeeds, while a different answer to a request already answered is refused.
  const std::string text = json::write(session_to_json(session));
  ZARN_TRY(opened, connect_then_now(state_path));
  auto& [now, db] = opened;
  // The answer must agree with two sides, the request's payload and the connection's current row,
  // on subject and shop. delivered=1 with cancelled=0 shuts out a request that was not yet handed
  // over or has been cancelled.
  return stale_unless_one(execute(
      db,
      "UPDATE desktop_dispatch_task SET result=:result WHERE connection=:connection AND task_id=:task "
      "AND attempt_id=:attempt AND cancelled=0 AND delivered=1 AND deadline>:now "
      "AND (result IS NULL OR result=:result) "
      "AND json_extract(payload,'$.action')='READ_SHOP_CONTEXT' AND account_id=:account "
      "AND json_extract(payload,'$.subjectId')=:subject AND json_extract(payload,'$.shopId')=:shop "
      "AND EXISTS(SELECT 1 FROM desktop_connection c WHERE c.id=:connection AND c.subject_id=:subject "
      "AND c.shop_id=:shop AND c.last_seen BETWEEN :live_since AND :now "
      "AND CASE WHEN json_extract(payload,'$.authorization')='desktop' "
      "THEN EXISTS(SELECT 1 FROM desktop_dispatch_context d WHERE d.connection=c.id) "
      "ELSE c.account_id=:account END)",
      {{":connection", connection_id},
       {":task", task_id},
       {":attempt", attempt_id},
       {":result", text},
       {":now", now},
       {":account", session.account_id},
       {":subject", session.subject_id},
       {":shop", session.shop_id},
       {":live_since", now - connection_live_seconds}}));
}

// Serves as heartbeat and as final report. Without a result it only renews progress_at, and only
// while the row has none, so a late heartbeat cannot erase a stored answer. With a result it
// stores the text, and repeating the same text is accepted.
Result<void> store_dispatch_progress(const std::filesystem::path& state_path, std::string_view connection_id,
                                     std::string_view task_id, std::string_view attempt_id,
                                     const std::optional<std::string>& result) {
  ZARN_TRY(opened, connect_then_now(state_path));
  auto& [now, db] = opened;
  // The last condition refuses a result for a shop-context request, which has to pass the stricter
  // checks of store_shop_context_result; a heartbeat for such a request is still accepted.
  ZARN_TRY(changed,
           execute(db,
                   "UPDATE desktop_dispatch_task SET progress_at=:now,result=:result WHERE connection=:connection "
                   "AND task_id=:task AND attempt_id=:attempt AND delivered>0 AND deadline>:now "
                   "AND (result IS NULL OR result=:result) "
                   "AND (:result IS NULL OR COALESCE(json_extract(payload,'$.action'),'')!='READ_SHOP_CONTEXT')",
                   {{":connection", connection_id},
                    {":task", task_id},
                    {":attempt", attempt_id},
                    {":now", now},
                    {":result", result}}));
  if (changed < 1) return std::unexpected(ErrorCode::StaleClaim);
  return {};
}

// Hands the host its next message for this connection, either a new task or the cancellation of
// one it already has, and records the hand-over in the same statement, so that two calls cannot
// both receive it.
Result<std::optional<DeliveredDispatch>> mark_dispatch_delivered(const std::filesystem::path& state_path,
                                                                 std::string_view connection_id) {
  ZARN_TRY(opened, now_then_connect(state_path));
  auto& [now, db] = opened;
  // delivered moves from 0 to 1 when the task is offered and from 1 to 2 when its cancellation is
  // announced. A task offered once, then marked cancelled, is returned a second time with
  // cancelled set; a third call finds nothing. One cancelled before its offer stays at 0 and is
  // not announced. Only a new offer needs a registered port and a live connection.
  ZARN_TRY(statement,
           prepare_bound(db,
                         "UPDATE desktop_dispatch_task SET delivered=CASE WHEN cancelled=1 THEN 2 ELSE 1 END "
                         "WHERE connection=:connection AND deadline>:now AND result IS NULL "
                         "AND ( (cancelled=1 AND delivered=1) OR (cancelled=0 AND delivered=0 "
                         "AND EXISTS(SELECT 1 FROM desktop_dispatch_port p JOIN desktop_connection c "
                         "ON c.id=p.connection WHERE c.id=:connection AND c.last_seen BETWEEN :live_since AND :now))) "
                         "RETURNING payload,cancelled",
                         {{":connection", connection_id}, {":now", now}, {":live_since", now - connection_live_seconds}}));
  // Stays empty when no row qualified, which tells the host that there is nothing to send.
  std::optional<DeliveredDispatch> delivered;
  // Stepped to the end so the update is complete before the connection closes.
  for (;;) {
    ZARN_TRY(row, (statement.next_row<std::string, bool>()));
    if (!row) return delivered;
    auto& [payload, cancelled] = *row;
    delivered = DeliveredDispatch{std::move(payload), cancelled};
  }
}

}  // namespace desktop_core
