// Connection sessions (read and written through one field table), the local
// demonstration tasks and the local snapshot, whose queries share the
// connection liveness window with the rest of the library.
#include "desktop_core/session.hpp"

#include <array>
#include <tuple>

#include "desktop_core/json_decode.hpp"
#include "desktop_core/dispatch.hpp"
#include "desktop_core/try.hpp"
#include "row_statements.hpp"

namespace desktop_core {
namespace {

using json::Presence;
using json::Value;

// An object of exactly these keys, or an array of four to six values in this
// order; written in the same order, the two trailing keys only when set.
constexpr json::RecordReader session_record(
    "ConnectionSession",
    std::array{
        json::field<&ConnectionSession::account_id, json::read_string>({"accountId"}),
        json::field<&ConnectionSession::account_label, json::read_string>({"accountLabel"}),
        json::field<&ConnectionSession::subject_id, json::read_string>({"subjectId"}),
        json::field<&ConnectionSession::shop_id, json::read_string>({"shopId"}),
        json::field<&ConnectionSession::desktop_dispatch,
            json::read_bool, json::out_if_set<&ConnectionSession::desktop_dispatch>>(
            {"desktopDispatch", Presence::Defaulted}),
        json::field<&ConnectionSession::profile_id,
            json::read_optional<json::read_string>, json::out_if_set<&ConnectionSession::profile_id>>(
            {"profileId", Presence::Defaulted}),
    },
    json::UnknownFields::Refuse);

// Gives the object form and the text form the same result type, keeping the decoder's reason
// inside SessionReadError.
std::expected<ConnectionSession, SessionReadError> session_or_reason(json::Decoded<ConnectionSession> read) {
  if (!read) return std::unexpected(SessionReadError{std::move(read.error())});
  return std::move(*read);
}

// Columns are handed to ConnectionSession by position, so the SELECT must list them in the order
// of its fields. The first four are strings, and a swap among them would go unnoticed by the
// compiler.
Result<std::vector<ConnectionSession>> sessions_from(sql::Statement& stmt) {
  std::vector<ConnectionSession> sessions;
  for (;;) {
    ZARN_TRY(row, (stmt.next_row<std::string, std::string, std::string, std::string, bool,
                                 std::optional<std::string>>()));
    if (!row) return sessions;
    sessions.push_back(std::make_from_tuple<ConnectionSession>(std::move(*row)));
  }
}

}  // namespace

std::expected<ConnectionSession, SessionReadError> session_from_json(const json::Value& value) {
  return session_or_reason(session_record.read(value));
}

std::expected<ConnectionSession, SessionReadError> session_from_text(std::string_view text) {
  return session_or_reason(session_record.read_text(text));
}

// Writes through the same record that reads, so a dispatch flag or profile id that is not set is
// left out instead of appearing as false or null.
json::Ordered session_to_json(const ConnectionSession& session) { return session_record.write(session); }

// Drops the reason for a failed read: whatever is wrong with the text, the caller sees StaleClaim.
// Callers that need the reason use session_from_text.
Result<ConnectionSession> parse_connection_session(std::string_view text) {
  auto session = session_from_text(text);
  if (!session) return std::unexpected(ErrorCode::StaleClaim);
  return std::move(*session);
}

// Takes the connection and the time from the caller, which lets the snapshot judge all its parts
// by one clock reading. The LEFT JOIN keeps connections without a profile, with an empty
// profile_id, and EXISTS yields the dispatch flag without repeating a connection that has several
// contexts.
Result<std::vector<ConnectionSession>> query_connection_sessions(sql::Connection& db, std::int64_t now) {
  ZARN_TRY(stmt, rows::prepare_bound(
                     db,
                     "SELECT account_id, account_label, subject_id, shop_id, "
                     "EXISTS(SELECT 1 FROM desktop_dispatch_context d WHERE d.connection=c.id), profile.profile_id "
                     "FROM desktop_connection c "
                     "LEFT JOIN desktop_connection_profile profile ON profile.connection=c.id "
                     "WHERE last_seen BETWEEN :live_since AND :now ORDER BY id",
                     {{":live_since", now - connection_live_seconds}, {":now", now}}));
  return sessions_from(stmt);
}

// The clock is read after connecting, so time spent opening the database does not make the
// liveness window out of date.
Result<std::vector<ConnectionSession>> list_connection_sessions(const StateStore& store) {
  ZARN_TRY(db, connect_state_database(store.path));
  ZARN_TRY(now, current_unix_seconds());
  return query_connection_sessions(db, now);
}

// Inserts from a SELECT on the subject, so the shop id is copied from the subject's own row and an
// unknown subject inserts nothing.
Result<std::int64_t> create_task(const StateStore& store, std::string_view subject_id) {
  ZARN_TRY(opened, rows::connect_then_now(store.path));
  auto& [now, db] = opened;
  ZARN_TRY_VOID(rows::execute(db,
                              "INSERT INTO task (subject_id, shop_id, status, created_at) "
                              "SELECT id, shop_id, 'pending', :now FROM subject WHERE id = :subject",
                              {{":subject", subject_id}, {":now", now}}));
  // This check must come before the rowid is read: an insert of zero rows does not set a new
  // rowid, so the value returned would belong to no new task.
  if (db.changes() == 0) return std::unexpected(ErrorCode::InvalidSubject);
  return db.last_insert_rowid();
}

// One connection and one clock reading serve all four parts, so subjects, tasks, connections and
// sales tasks are measured against the same moment. A failure in one part fails the whole
// snapshot; no partial one is returned.
Result<LocalSnapshot> read_local_snapshot(const StateStore& store) {
  ZARN_TRY(opened, rows::connect_then_now(store.path));
  auto& [now, db] = opened;
  LocalSnapshot snapshot;

  ZARN_TRY(subjects, db.prepare("SELECT id, name, shop_id, last_seen FROM subject ORDER BY id"));
  for (;;) {
    ZARN_TRY(row, (subjects.next_row<std::string, std::string, std::string, std::optional<std::int64_t>>()));
    if (!row) break;
    auto& [id, name, shop, seen] = *row;
    // A subject never seen is offline, and so is one whose last_seen lies in the future. With a
    // window of 60 seconds, ages 0 and 60 are online, while -1 and 61 are not.
    const bool online = seen.has_value() && now - *seen >= 0 && now - *seen <= subject_online_seconds;
    snapshot.subjects.push_back(Subject{std::move(id), std::move(name), std::move(shop), online});
  }

  // A running task whose lease ends now or earlier is shown as 'pending', though its row is not
  // changed. A NULL lease_until makes the comparison fail, so such a task keeps its stored status.
  ZARN_TRY(tasks, rows::prepare_bound(
                      db,
                      "SELECT id, subject_id, shop_id, "
                      "CASE WHEN status = 'running' AND lease_until <= :now THEN 'pending' ELSE status END, "
                      "attempt, created_at FROM task ORDER BY id DESC LIMIT :limit",
                      {{":now", now}, {":limit", snapshot_task_limit}}));
  for (;;) {
    ZARN_TRY(row, (tasks.next_row<std::int64_t, std::string, std::string, std::string, std::int64_t,
                                  std::int64_t>()));
    if (!row) break;
    // The tuple fills LocalTask by position, so the column list above has to keep the order of its
    // fields.
    snapshot.tasks.push_back(std::make_from_tuple<LocalTask>(std::move(*row)));
  }

  ZARN_TRY(connections, query_connection_sessions(db, now));
  snapshot.connections = std::move(connections);
  // The sales list applies its own single-account rule, so it can be empty even when connections
  // were found above.
  ZARN_TRY(sales, list_sales_tasks(db, now));
  snapshot.sales_tasks = std::move(sales);
  return snapshot;
}

json::Ordered local_task_to_json(const LocalTask& task) {
  json::Ordered out = json::Ordered::object();
  out["id"] = task.id;
  out["subjectId"] = task.subject_id;
  out["shopId"] = task.shop_id;
  out["status"] = task.status;
  out["attempt"] = task.attempt;
  out["createdAt"] = task.created_at;
  return out;
}

// Each array is filled through its reference before the next key is added to the object. Keep that
// order, since adding a key may move the values already stored and leave an earlier reference
// dangling.
json::Ordered snapshot_to_json(const LocalSnapshot& snapshot) {
  json::Ordered out = json::Ordered::object();
  auto& subjects = out["subjects"] = json::Ordered::array();
  for (const auto& s : snapshot.subjects) {
    json::Ordered item = json::Ordered::object();
    item["id"] = s.id;
    item["name"] = s.name;
    item["shopId"] = s.shop_id;
    item["online"] = s.online;
    subjects.push_back(std::move(item));
  }
  auto& tasks = out["tasks"] = json::Ordered::array();
  for (const auto& t : snapshot.tasks) tasks.push_back(local_task_to_json(t));
  auto& connections = out["connections"] = json::Ordered::array();
  for (const auto& c : snapshot.connections) connections.push_back(session_to_json(c));
  auto& sales = out["salesTasks"] = json::Ordered::array();
  for (const auto& s : snapshot.sales_tasks) sales.push_back(sales_task_to_json(s));
  return out;
}

}  // namespace desktop_core
