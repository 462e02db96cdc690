#include "desktop_core/session.hpp"

#include <array>

namespace desktop_core {
namespace {

using json::Value;

constexpr std::array<std::string_view, 4> text_keys = {"accountId", "accountLabel", "subjectId", "shopId"};

std::expected<ConnectionSession, SessionReadError> fail(std::string reason) {
  return std::unexpected(SessionReadError{std::move(reason)});
}

std::string* text_field(ConnectionSession& s, std::size_t index) {
  std::string* fields[] = {&s.account_id, &s.account_label, &s.subject_id, &s.shop_id};
  return fields[index];
}

std::expected<ConnectionSession, SessionReadError> from_array(const Value& value) {
  if (value.size() < 4 || value.size() > 6) return fail("invalid length " + std::to_string(value.size()));
  ConnectionSession session;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!value[i].is_string()) return fail("expected a string at index " + std::to_string(i));
    *text_field(session, i) = value[i].get<std::string>();
  }
  if (value.size() >= 5) {
    if (!value[4].is_boolean()) return fail("expected a boolean at index 4");
    session.desktop_dispatch = value[4].get<bool>();
  }
  if (value.size() == 6 && !value[5].is_null()) {
    if (!value[5].is_string()) return fail("expected a string or null at index 5");
    session.profile_id = value[5].get<std::string>();
  }
  return session;
}

std::expected<ConnectionSession, SessionReadError> from_object(const Value& value) {
  ConnectionSession session;
  std::array<bool, 4> seen{};
  for (const auto& [key, member] : value.items()) {
    bool matched = false;
    for (std::size_t i = 0; i < text_keys.size(); ++i) {
      if (key != text_keys[i]) continue;
      if (!member.is_string()) return fail("`" + key + "` must be a string");
      *text_field(session, i) = member.get<std::string>();
      seen[i] = matched = true;
    }
    if (matched) continue;
    if (key == "desktopDispatch") {
      if (!member.is_boolean()) return fail("`desktopDispatch` must be a boolean");
      session.desktop_dispatch = member.get<bool>();
    } else if (key == "profileId") {
      if (!member.is_null() && !member.is_string()) return fail("`profileId` must be a string or null");
      if (member.is_string()) session.profile_id = member.get<std::string>();
    } else {
      return fail("unknown field `" + key + "`");
    }
  }
  for (std::size_t i = 0; i < text_keys.size(); ++i) {
    if (!seen[i]) return fail("missing field `" + std::string(text_keys[i]) + "`");
  }
  return session;
}

Result<std::vector<ConnectionSession>> sessions_from(sql::Statement& stmt) {
  std::vector<ConnectionSession> sessions;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    ConnectionSession s;
    for (int i = 0; i < 4; ++i) {
      auto text = stmt.column_text(i);
      if (!text) return std::unexpected(text.error());
      *text_field(s, static_cast<std::size_t>(i)) = std::move(*text);
    }
    auto desktop = stmt.column_int64(4);
    if (!desktop) return std::unexpected(desktop.error());
    s.desktop_dispatch = *desktop != 0;
    auto profile = stmt.column_optional_text(5);
    if (!profile) return std::unexpected(profile.error());
    s.profile_id = std::move(*profile);
    sessions.push_back(std::move(s));
  }
  return sessions;
}

}  // namespace

std::expected<ConnectionSession, SessionReadError> session_from_json(const json::Value& value) {
  if (value.is_object()) return from_object(value);
  if (value.is_array()) return from_array(value);
  return fail("expected an object or an array");
}

std::expected<ConnectionSession, SessionReadError> session_from_text(std::string_view text) {
  auto value = json::parse(text, {.refuse_duplicate_keys = true});
  if (!value) return fail(value.error().message);
  return session_from_json(*value);
}

json::Ordered session_to_json(const ConnectionSession& session) {
  json::Ordered out = json::Ordered::object();
  out["accountId"] = session.account_id;
  out["accountLabel"] = session.account_label;
  out["subjectId"] = session.subject_id;
  out["shopId"] = session.shop_id;
  if (session.desktop_dispatch) out["desktopDispatch"] = true;
  if (session.profile_id) out["profileId"] = *session.profile_id;
  return out;
}

Result<ConnectionSession> parse_connection_session(std::string_view text) {
  auto session = session_from_text(text);
  if (!session) return std::unexpected(ErrorCode::StaleClaim);
  return std::move(*session);
}

Result<std::vector<ConnectionSession>> query_connection_sessions(sql::Connection& db, std::int64_t now) {
  auto stmt = db.prepare(
      "SELECT account_id, account_label, subject_id, shop_id, "
      "EXISTS(SELECT 1 FROM desktop_dispatch_context d WHERE d.connection=c.id), profile.profile_id "
      "FROM desktop_connection c LEFT JOIN desktop_connection_profile profile ON profile.connection=c.id "
      "WHERE last_seen BETWEEN ?1 AND ?2 ORDER BY id");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_all(now - 90, now); !bound) return std::unexpected(bound.error());
  return sessions_from(*stmt);
}

Result<std::vector<ConnectionSession>> list_connection_sessions(const StateStore& store) {
  auto db = connect_state_database(store.path);
  if (!db) return std::unexpected(db.error());
  auto now = current_unix_seconds();
  if (!now) return std::unexpected(now.error());
  return query_connection_sessions(*db, *now);
}

Result<std::int64_t> create_task(const StateStore& store, std::string_view subject_id) {
  auto db = connect_state_database(store.path);
  if (!db) return std::unexpected(db.error());
  auto now = current_unix_seconds();
  if (!now) return std::unexpected(now.error());
  auto stmt = db->prepare(
      "INSERT INTO task (subject_id, shop_id, status, created_at) "
      "SELECT id, shop_id, 'pending', ?2 FROM subject WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_all(subject_id, *now); !bound) return std::unexpected(bound.error());
  if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
  if (db->changes() == 0) return std::unexpected(ErrorCode::InvalidSubject);
  return db->last_insert_rowid();
}

Result<LocalSnapshot> read_local_snapshot(const StateStore& store) {
  auto db = connect_state_database(store.path);
  if (!db) return std::unexpected(db.error());
  auto now_read = current_unix_seconds();
  if (!now_read) return std::unexpected(now_read.error());
  const std::int64_t now = *now_read;
  LocalSnapshot snapshot;

  auto subjects = db->prepare("SELECT id, name, shop_id, last_seen FROM subject ORDER BY id");
  if (!subjects) return std::unexpected(subjects.error());
  for (;;) {
    auto row = subjects->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = subjects->column_text(0);
    auto name = subjects->column_text(1);
    auto shop = subjects->column_text(2);
    auto seen = subjects->column_optional_int64(3);
    if (!id || !name || !shop || !seen) {
      return std::unexpected(!id ? id.error() : !name ? name.error() : !shop ? shop.error() : seen.error());
    }
    const bool online = seen->has_value() && now - **seen >= 0 && now - **seen <= 75;
    snapshot.subjects.push_back(Subject{std::move(*id), std::move(*name), std::move(*shop), online});
  }

  auto tasks = db->prepare(
      "SELECT id, subject_id, shop_id, "
      "CASE WHEN status = 'running' AND lease_until <= ?1 THEN 'pending' ELSE status END, "
      "attempt, created_at FROM task ORDER BY id DESC LIMIT 50");
  if (!tasks) return std::unexpected(tasks.error());
  if (auto bound = tasks->bind(1, now); !bound) return std::unexpected(bound.error());
  for (;;) {
    auto row = tasks->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = tasks->column_int64(0);
    auto subject = tasks->column_text(1);
    auto shop = tasks->column_text(2);
    auto status = tasks->column_text(3);
    auto attempt = tasks->column_int64(4);
    auto created = tasks->column_int64(5);
    for (const DesktopError* error : {id ? nullptr : &id.error(), subject ? nullptr : &subject.error(),
                                      shop ? nullptr : &shop.error(), status ? nullptr : &status.error(),
                                      attempt ? nullptr : &attempt.error(), created ? nullptr : &created.error()}) {
      if (error != nullptr) return std::unexpected(*error);
    }
    snapshot.tasks.push_back(LocalTask{*id, std::move(*subject), std::move(*shop), std::move(*status), *attempt, *created});
  }

  auto connections = query_connection_sessions(*db, now);
  if (!connections) return std::unexpected(connections.error());
  snapshot.connections = std::move(*connections);

  auto sales = list_sales_tasks(*db, now);
  if (!sales) return std::unexpected(sales.error());
  snapshot.sales_tasks = std::move(*sales);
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
