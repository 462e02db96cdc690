#include "desktop_core/connection.hpp"

#include "desktop_core/plugin_query.hpp"

namespace desktop_core {
namespace {

Result<void> run(sql::Connection& db, std::string_view sql, std::string_view connection_id) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, connection_id); !b) return b;
  auto ran = stmt->run();
  if (!ran) return std::unexpected(ran.error());
  return {};
}

}  // namespace

Result<void> upsert_connection(const std::filesystem::path& state_path, std::string_view connection_id,
                               const ConnectionSession& session) {
  auto db = connect_state_database(state_path);
  if (!db) return std::unexpected(db.error());
  auto tx = sql::Transaction::begin(*db, sql::Transaction::Kind::Deferred);
  if (!tx) return std::unexpected(tx.error());
  auto now = current_unix_seconds();
  if (!now) return std::unexpected(now.error());

  // A plain upsert, never INSERT OR REPLACE: a replace would delete the row,
  // cascade its profile away and skip the target-changed trigger.
  auto upsert = db->prepare(
      "INSERT INTO desktop_connection (id, account_id, account_label, subject_id, shop_id, last_seen)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
      "             ON CONFLICT(id) DO UPDATE SET account_id=excluded.account_id,\n"
      "             account_label=excluded.account_label, subject_id=excluded.subject_id,\n"
      "             shop_id=excluded.shop_id, last_seen=excluded.last_seen");
  if (!upsert) return std::unexpected(upsert.error());
  if (auto b = upsert->bind_all(connection_id, session.account_id, session.account_label, session.subject_id,
                                session.shop_id, *now);
      !b) {
    return std::unexpected(b.error());
  }
  if (auto ran = upsert->run(); !ran) return std::unexpected(ran.error());

  if (session.profile_id) {
    auto stmt = db->prepare("INSERT OR REPLACE INTO desktop_connection_profile(connection, profile_id) VALUES (?1, ?2)");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(connection_id, *session.profile_id); !b) return std::unexpected(b.error());
    if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
  } else if (auto done = run(*db, "DELETE FROM desktop_connection_profile WHERE connection=?1", connection_id); !done) {
    return done;
  }

  const auto context_sql = session.desktop_dispatch
                               ? "INSERT OR IGNORE INTO desktop_dispatch_context(connection) VALUES (?1)"
                               : "DELETE FROM desktop_dispatch_context WHERE connection=?1";
  if (auto done = run(*db, context_sql, connection_id); !done) return done;
  return tx->commit();
}

Result<void> remove_connection(const std::filesystem::path& state_path, std::string_view connection_id) {
  auto db = connect_state_database(state_path);
  if (!db) return std::unexpected(db.error());
  auto tx = sql::Transaction::begin(*db, sql::Transaction::Kind::Deferred);
  if (!tx) return std::unexpected(tx.error());
  for (const auto* sql : {"DELETE FROM desktop_dispatch_port WHERE connection=?1",
                          "DELETE FROM desktop_dispatch_context WHERE connection=?1",
                          "DELETE FROM desktop_connection WHERE id=?1"}) {
    if (auto done = run(*db, sql, connection_id); !done) return done;
  }
  if (auto done = remove_plugin_port(*db, connection_id); !done) return done;
  return tx->commit();
}

}  // namespace desktop_core
