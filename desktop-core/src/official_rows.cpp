// The host's side of the plug-in query port and of the cloud tasks queued
// for it. Every change is a compare-and-set statement or a short immediate
// transaction: the desktop program and other hosts change the same rows at
// any moment, and a lost race shows as a row count of zero.

#include <type_traits>

#include "desktop_core/dispatch.hpp"
#include "desktop_core/plugin_query.hpp"
#include "desktop_core/text.hpp"
#include "platform/secret.hpp"
#include "row_statements.hpp"

namespace desktop_core {
namespace {

using rows::execute;
using rows::prepare_bound;

// The length counts bytes, not characters, and an id of exactly the maximum size passes.
bool valid_port_id(std::string_view id) noexcept {
  return id.size() <= plugin_query_max_id_bytes && !text::is_blank(id);
}


// The first column of the first row, when there is a row. The statement
// is finished before the caller writes.
template <class T, class... Args>
Result<std::optional<T>> select_single(sql::Connection& db, std::string_view sql, const Args&... args) {
  auto select = prepare_bound(db, sql, args...);
  if (!select) return std::unexpected(select.error());
  auto row = select->step();
  if (!row) return std::unexpected(row.error());
  // A missing row is a normal answer and not an error, so callers test the Result first and the
  // optional inside it second.
  if (!*row) return std::optional<T>{};
  // The two column readers return different Result types, so the branch is chosen at compile time
  // and the lambda takes its return type from it. A T other than std::int64_t is read as text.
  auto value = [&] {
    if constexpr (std::is_same_v<T, std::int64_t>) {
      return select->column_int64(0);
    } else {
      return select->column_text(0);
    }
  }();
  if (!value) return std::unexpected(value.error());
  return std::optional<T>(std::move(*value));
}

// The open cloud task a reply answers, read by a statement that is finished
// before anything else writes.
struct OpenPluginTask {
  std::string attempt_id;
  std::string payload;
};

// Matches a task only while it is delivered, unanswered, not cancelled and before its deadline; a
// deadline equal to now is already too late. A wrong id and a late reply both give the same empty
// optional, not an error.
Result<std::optional<OpenPluginTask>> find_open_plugin_task(sql::Connection& db, std::string_view connection_id,
                                                            std::string_view task_id, std::int64_t now) {
  auto select = prepare_bound(db,
                              "SELECT attempt_id,payload FROM desktop_dispatch_task WHERE connection=?1 "
                              "AND task_id=?2 AND delivered=1 AND result IS NULL AND cancelled=0 AND deadline>?3 "
                              "AND json_extract(payload,'$.type')='query_request'",
                              connection_id, task_id, now);
  if (!select) return std::unexpected(select.error());
  auto row = select->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<OpenPluginTask>{};
  auto attempt = select->column_text(0);
  if (!attempt) return std::unexpected(attempt.error());
  auto payload = select->column_text(1);
  if (!payload) return std::unexpected(payload.error());
  return std::optional<OpenPluginTask>(OpenPluginTask{std::move(*attempt), std::move(*payload)});
}

// Accepts null, so the result of find_path can be passed straight in. The type is tested before
// get_ref, which requires the value to be a string.
bool is_string_equal(const json::Value* value, std::string_view expected) {
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// Covers the capacity and not just the size, so characters left behind the current end are
// overwritten as well.
void wipe(std::string& secret) noexcept { platform::secure_wipe(secret.data(), secret.capacity()); }

}  // namespace

// ---- The plug-in query port ------------------------------------------------

Result<void> register_plugin_port(const std::filesystem::path& state_path, std::string_view connection_id,
                                  std::string_view profile_id) {
  // Both ids are checked before the database is opened, so a malformed one costs no transaction.
  if (!valid_port_id(connection_id) || !valid_port_id(profile_id)) {
    return std::unexpected(ErrorCode::PluginQueryStale);
  }
  auto opened = rows::now_then_connect(state_path);
  if (!opened) return std::unexpected(opened.error());
  auto& [now, db] = *opened;
  auto transaction = sql::Transaction::begin(db, sql::Transaction::Kind::Immediate);
  if (!transaction) return std::unexpected(transaction.error());
  // Part of the same transaction: if a later step fails, the purge is rolled back with the rest.
  if (auto purged = purge_plugin_queue(db, now); !purged) return std::unexpected(purged.error());

  auto owner = select_single<std::string>(db, "SELECT profile_id FROM desktop_plugin_query_port WHERE connection=?1",
                                          connection_id);
  if (!owner) return std::unexpected(owner.error());
  // A connection id belongs to the profile that registered it. Another profile is turned away
  // here, before anything about the port is written.
  if (*owner && **owner != profile_id) return std::unexpected(ErrorCode::PluginQueryStale);
  // Registering a known port again only renews its time stamp, and the questions already queued
  // for it stay.
  if (*owner) {
    auto renewed =
        execute(db, "UPDATE desktop_plugin_query_port SET last_seen=?2 WHERE connection=?1", connection_id, now);
    if (!renewed) return std::unexpected(renewed.error());
  } else {
    // A new port of the profile: questions queued for its other ports were
    // meant for a connection that is going away.
    auto dropped = execute(db,
                           "DELETE FROM desktop_plugin_query WHERE connection IN ( "
                           "SELECT connection FROM desktop_plugin_query_port WHERE profile_id=?1 )",
                           profile_id);
    if (!dropped) return std::unexpected(dropped.error());
    // Follows the delete on purpose: inserted earlier, the new connection would be in the
    // subselect and lose its own questions too. The profile's older port rows are not removed
    // here, only their questions.
    auto inserted = execute(db,
                            "INSERT INTO desktop_plugin_query_port(connection,profile_id,last_seen) VALUES(?1,?2,?3)",
                            connection_id, profile_id, now);
    if (!inserted) return std::unexpected(inserted.error());
  }
  return transaction->commit();
}

Result<std::optional<json::Value>> poll_plugin_port(const std::filesystem::path& state_path,
                                                    std::string_view connection_id) {
  // No transaction spans this function. Each write repeats the condition it was decided on, so a
  // change made by another process between two statements shows up as no matching row.
  auto opened = rows::now_then_connect(state_path);
  if (!opened) return std::unexpected(opened.error());
  auto& [now, db] = *opened;

  auto seen = select_single<std::int64_t>(db, "SELECT last_seen FROM desktop_plugin_query_port WHERE connection=?1",
                                          connection_id);
  if (!seen) return std::unexpected(seen.error());
  // Both ends of the live window count. If the window were 30 seconds, then at now = 1000 stamps
  // from 970 to 1000 would pass, while 969 and 1001 would give PluginQueryOffline.
  const std::optional<std::int64_t> last_seen = *seen;
  // A port seen in the future (the clock went back) counts as expired too.
  if (!last_seen || *last_seen < now - plugin_port_live_seconds || *last_seen > now) {
    return std::unexpected(ErrorCode::PluginQueryOffline);
  }
  // A second poll within the same second finds the stamp equal to now and skips the write. The
  // update compares against the value just read, so it cannot overwrite a stamp set by someone
  // else in between.
  if (*last_seen < now) {
    auto refreshed = execute(db, "UPDATE desktop_plugin_query_port SET last_seen=?3 WHERE connection=?1 AND last_seen=?2",
                             connection_id, *last_seen, now);
    if (!refreshed) return std::unexpected(refreshed.error());
    if (*refreshed != 1) return std::optional<json::Value>{};  // another writer moved the row
  }

  // Picks the oldest unsent question by rowid, one for each poll; the others wait for later polls.
  auto request_id = select_single<std::string>(db,
                                               "SELECT request_id FROM desktop_plugin_query WHERE connection=?1 "
                                               "AND sent=0 AND expires_at>?2 ORDER BY rowid LIMIT 1",
                                               connection_id, now);
  if (!request_id) return std::unexpected(request_id.error());
  if (!*request_id) return std::optional<json::Value>{};
  // Marked sent before it is written: a failed write leaves it sent and the
  // desktop's question runs into its own time-out.
  auto payload = mark_plugin_query_sent(db, **request_id, connection_id, now);
  if (!payload) return std::unexpected(payload.error());
  // The question was taken or removed after the select, so this poll has nothing to deliver.
  if (!*payload) return std::optional<json::Value>{};
  auto question = json::parse(**payload);
  // The row is already marked sent at this point, so a payload that does not parse is reported
  // once and not offered again.
  if (!question) return std::unexpected(ErrorCode::PluginQueryStale);
  return std::optional<json::Value>(std::move(*question));
}

// The sent=0 condition and the change to sent=1 are one statement, so of two hosts racing for a
// question only one gets the payload. The loser sees an empty optional. RETURNING spares a second
// read, during which the row could have changed.
Result<std::optional<std::string>> mark_plugin_query_sent(sql::Connection& db, std::string_view request_id,
                                                          std::string_view connection_id, std::int64_t now) {
  auto update = prepare_bound(db,
                              "UPDATE desktop_plugin_query SET sent=1 WHERE request_id=?1 AND connection=?2 "
                              "AND sent=0 AND expires_at>?3 RETURNING payload",
                              request_id, connection_id, now);
  if (!update) return std::unexpected(update.error());
  std::optional<std::string> payload;
  // Stepped to its end so the update is complete before the next statement.
  for (;;) {
    auto row = update->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return payload;
    auto text = update->column_text(0);
    if (!text) return std::unexpected(text.error());
    payload = std::move(*text);
  }
}

Result<void> store_plugin_query_result(const std::filesystem::path& state_path, std::string_view connection_id,
                                       const json::Value& reply) {
  const json::Value* request_id = json::find_path(reply, {"requestId"});
  const json::Value* ok = json::find_path(reply, {"ok"});
  const json::Value* data = json::find_path(reply, {"data"});
  // Each pointer is tested for null before its type, and the type before its value is read. A
  // reply with ok false passes without data, while ok true needs data to be an object.
  if (!request_id || !request_id->is_string() || !valid_port_id(request_id->get_ref<const std::string&>()) ||
      !ok || !ok->is_boolean() || !is_string_equal(json::find_path(reply, {"type"}), "query_result") ||
      (ok->get<bool>() && (!data || !data->is_object()))) {
    return std::unexpected(ErrorCode::PluginQueryStale);
  }
  auto opened = rows::now_then_connect(state_path);
  if (!opened) return std::unexpected(opened.error());
  auto& [now, db] = *opened;
  // The first reply wins: once result is filled, a second one matches nothing. The question must
  // also have been sent to this very connection and not be expired, and the port must still be
  // live. The whole reply is stored, not just its data.
  auto stored = execute(db,
                        "UPDATE desktop_plugin_query SET result=?3 WHERE request_id=?1 AND connection=?2 AND sent=1 "
                        "AND result IS NULL AND expires_at>?4 AND EXISTS(SELECT 1 FROM desktop_plugin_query_port "
                        "WHERE connection=?2 AND last_seen BETWEEN ?5 AND ?4)",
                        request_id->get_ref<const std::string&>(), connection_id, json::write(reply), now,
                        now - plugin_port_live_seconds);
  if (!stored) return std::unexpected(stored.error());
  // An unknown, expired or already answered question and a port that is no longer live all end in
  // this one error.
  if (*stored != 1) return std::unexpected(ErrorCode::PluginQueryStale);
  return {};
}

// Works on the caller's connection, so it can join a transaction the caller has open. Removing a
// port that does not exist succeeds too, and questions queued for the port are left in their
// table.
Result<void> remove_plugin_port(sql::Connection& db, std::string_view connection_id) {
  auto removed = execute(db, "DELETE FROM desktop_plugin_query_port WHERE connection=?1", connection_id);
  if (!removed) return std::unexpected(removed.error());
  return {};
}

// ---- Cloud tasks -------------------------------------------------------------

Result<std::optional<json::Value>> next_dispatch_delivery(const std::filesystem::path& state_path,
                                                          std::string_view connection_id) {
  // A queued row leaves the queue in one pass: either the caller gets a message with the token in
  // it, or the row is closed with a failure result. Both ways set delivered=1, so the row is not
  // picked up a second time.
  auto opened = rows::now_then_connect(state_path);
  if (!opened) return std::unexpected(opened.error());
  auto& [now, db] = *opened;
  // Reroutes and cancels of the desktop see the row queued or delivered,
  // never half rewritten; any failure rolls back and leaves it queued.
  auto transaction = sql::Transaction::begin(db, sql::Transaction::Kind::Immediate);
  if (!transaction) return std::unexpected(transaction.error());

  // Declared outside the block so that they outlive the select, which ends at the closing brace
  // before the update writes to the same table.
  std::string queued, task_id, attempt_id;
  {
    auto select = prepare_bound(
        db,
        "SELECT payload,task_id,attempt_id FROM desktop_dispatch_task WHERE connection=?1 AND deadline>?2 "
        "AND delivered=0 AND cancelled=0 AND result IS NULL AND json_extract(payload,'$.type')='query_request' "
        "AND EXISTS(SELECT 1 FROM desktop_plugin_query_port WHERE connection=?1 AND last_seen BETWEEN ?3 AND ?2)",
        connection_id, now, now - plugin_port_live_seconds);
    if (!select) return std::unexpected(select.error());
    auto row = select->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<json::Value>{};
    auto payload = select->column_text(0);
    auto task = select->column_text(1);
    auto attempt = select->column_text(2);
    if (!payload) return std::unexpected(payload.error());
    if (!task) return std::unexpected(task.error());
    if (!attempt) return std::unexpected(attempt.error());
    queued = std::move(*payload);
    task_id = std::move(*task);
    attempt_id = std::move(*attempt);
  }
  auto parsed = json::parse(queued);
  if (!parsed) return std::unexpected(ErrorCode::StaleClaim);
  // The working copy that loses its context and blob; queued keeps the untouched text in case the
  // full payload has to be stored again.
  json::Value reduced = std::move(*parsed);
  const bool overview = is_string_equal(json::find_path(reduced, {"action"}), sync_overview_action);

  std::optional<std::string> token;
  std::optional<json::Value> context;
  if (reduced.is_object()) {
    // Taken out before the message is built, so the plug-in does not receive the context. The
    // value is moved out first because erase invalidates the iterator.
    if (const auto found = reduced.find("overviewContext"); found != reduced.end()) {
      context = std::move(*found);
      reduced.erase(found);
    }
    // The blob is erased whether or not a token came out of it. Without a token no message is
    // built below, and the row is refused.
    if (const auto blob = reduced.find("protectedToken"); blob != reduced.end()) {
      token = decrypt_protected_token(*blob);
      reduced.erase(blob);
    }
  }
  std::optional<json::Value> message;
  if (token) {
    message = insert_toolbox_token(reduced, *token);
    // The plain token is overwritten as soon as the message has been built, also when no message
    // came out.
    wipe(*token);
  }
  // Only a delivered overview keeps its context and blob, for a reroute and
  // for the result mapping; every other row, a refused one included, is
  // stored without the blob. An overview whose token was usable but had no
  // data to go into keeps its context: only the blob goes.
  if (overview && token && !message && context) reduced["overviewContext"] = std::move(*context);
  // A delivered overview stores the original text with context and blob. A delivered task of
  // another action, or a refused one, stores the reduced copy.
  const std::string stored = message && overview ? queued : json::write(reduced);
  // A refused task gets its result right away, since no reply will ever come for it. For a
  // delivered one the column is bound to NULL, which is what marks it as open when the reply is
  // looked up.
  const std::optional<std::string> result =
      message ? std::nullopt : std::optional<std::string>(credential_failure_result(task_id, attempt_id));
  auto updated = execute(db,
                         "UPDATE desktop_dispatch_task SET delivered=1,payload=?2,result=?3,progress_at=?4 "
                         "WHERE connection=?1",
                         connection_id, stored, result, now);
  if (!updated) return std::unexpected(updated.error());
  // The commit comes before the message is handed out. If it fails, the caller gets an error and
  // no message, and the task is still queued for the next call.
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  // Empty for a refused task as well as for an empty queue.
  return message;
}

// Returns the name of the action whose result was handled. An empty optional means the reply fits
// no open task, or one with an action not covered here, and nothing was stored.
Result<std::optional<std::string>> store_dispatch_result(const std::filesystem::path& state_path,
                                                         std::string_view connection_id, const json::Value& reply) {
  const json::Value* request_id = json::find_path(reply, {"requestId"});
  if (!is_string_equal(json::find_path(reply, {"type"}), "query_result") || !request_id || !request_id->is_string()) {
    return std::optional<std::string>{};
  }
  const std::string& task_id = request_id->get_ref<const std::string&>();
  auto opened = rows::connect_then_now(state_path);
  if (!opened) return std::unexpected(opened.error());
  auto& [now, db] = *opened;

  // Read outside a transaction, so the overview update below tests the same conditions again.
  auto task = find_open_plugin_task(db, connection_id, task_id, now);
  if (!task) return std::unexpected(task.error());
  if (!*task) return std::optional<std::string>{};
  auto payload = json::parse((*task)->payload);
  if (!payload) return std::unexpected(ErrorCode::StaleClaim);
  const json::Value* action = json::find_path(*payload, {"action"});

  if (is_string_equal(action, sync_overview_action)) {
    // The mapping needs the stored payload next to the reply, because the overview context was
    // kept there and not sent out. Both ids are set afterwards, so they come from the matched task
    // whatever the mapping returned.
    json::Value result = map_sync_overview_result(*payload, reply);
    result["taskId"] = task_id;
    result["attemptId"] = (*task)->attempt_id;
    // The attempt id in the condition keeps this reply from closing a row that has moved to
    // another attempt since it was read. The blob goes in the same statement, as an answered task
    // no longer needs it.
    auto stored = execute(db,
                          "UPDATE desktop_dispatch_task SET result=?4,payload=json_remove(payload,'$.protectedToken') "
                          "WHERE connection=?1 AND task_id=?2 AND attempt_id=?3 AND delivered=1 AND cancelled=0 "
                          "AND result IS NULL AND deadline>?5",
                          connection_id, task_id, (*task)->attempt_id, json::write(result), now);
    if (!stored) return std::unexpected(stored.error());
    if (*stored != 1) return std::optional<std::string>{};  // cancelled or expired in between
    return std::optional<std::string>(std::string(sync_overview_action));
  }
  if (is_string_equal(action, upload_compliance_action)) {
    const ComplianceOutcome outcome = map_upload_compliance_result(reply);
    // A missing reason or missing units are written as explicit nulls, so the stored object has
    // the same five keys for each outcome.
    const json::Value result = {
        {"attemptId", (*task)->attempt_id},
        {"failureReason", outcome.failure_reason ? json::Value(*outcome.failure_reason) : json::Value(nullptr)},
        {"status", outcome.status},
        {"taskId", task_id},
        {"units", outcome.units ? json::Value(*outcome.units) : json::Value(nullptr)},
    };
    // The token left the row when the upload was handed over.
    if (auto stored = store_dispatch_progress(state_path, connection_id, task_id, (*task)->attempt_id,
                                              json::write(result));
        !stored) {
      return std::unexpected(stored.error());
    }
    return std::optional<std::string>(std::string(upload_compliance_action));
  }
  // Another action is no error; the task stays open and its row is unchanged.
  return std::optional<std::string>{};
}

}  // namespace desktop_core
