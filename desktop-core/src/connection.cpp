/*
 * Keeps one connection's rows in the state database in step with its session. Both public
 * functions open the database, begin a transaction, pass SQL bound to the connection id through a
 * shared helper, and commit last. A failing statement returns before that commit. The profile and
 * dispatch-context rows mirror optional parts of the session, so saving a session without them
 * deletes the rows left by an earlier one.
 */
#include "desktop_core/connection.hpp"

#include "desktop_core/plugin_port.hpp"
#include "desktop_core/try.hpp"
#include "row_statements.hpp"

namespace desktop_core {
namespace {

Result<void> run_for_connection(sql::Connection& db, std::string_view sql, std::string_view connection_id) {
  ZARN_TRY_VOID(rows::execute(db, sql, {{":connection", connection_id}}));
  return {};
}

}  // namespace

Result<void> upsert_connection(const std::filesystem::path& state_path, std::string_view connection_id,
                               const ConnectionSession& session) {
  ZARN_TRY(db, connect_state_database(state_path));
  ZARN_TRY(tx, sql::Transaction::begin(db, sql::Transaction::Kind::Deferred));
  ZARN_TRY(now, current_unix_seconds());

  // A plain upsert, never INSERT OR REPLACE: a replace would delete the row,
  // cascade its profile away and skip the target-changed trigger.
  ZARN_TRY_VOID(rows::execute(
      db,
      "INSERT INTO desktop_connection (id, account_id, account_label, subject_id, shop_id, last_seen) "
      "VALUES (:connection, :account, :label, :subject, :shop, :now) "
      "ON CONFLICT(id) DO UPDATE SET account_id=excluded.account_id, "
      "account_label=excluded.account_label, subject_id=excluded.subject_id, "
      "shop_id=excluded.shop_id, last_seen=excluded.last_seen",
      {{":connection", connection_id},
       {":account", session.account_id},
       {":label", session.account_label},
       {":subject", session.subject_id},
       {":shop", session.shop_id},
       {":now", now}}));

  // Both branches write, so the stored profile follows the session: a session that has lost its
  // profile id must not keep the old row.
  if (session.profile_id) {
    ZARN_TRY_VOID(rows::execute(db,
                                "INSERT OR REPLACE INTO desktop_connection_profile(connection, profile_id) "
                                "VALUES (:connection, :profile)",
                                {{":connection", connection_id}, {":profile", *session.profile_id}}));
  } else {
    ZARN_TRY_VOID(
        run_for_connection(db, "DELETE FROM desktop_connection_profile WHERE connection=:connection", connection_id));
  }

  // OR IGNORE leaves an existing context row as it is, so saving the same desktop session twice is
  // harmless. The row's mere existence is the flag that the dispatch queries test.
  const auto context_sql = session.desktop_dispatch
                               ? "INSERT OR IGNORE INTO desktop_dispatch_context(connection) VALUES (:connection)"
                               : "DELETE FROM desktop_dispatch_context WHERE connection=:connection";
  ZARN_TRY_VOID(run_for_connection(db, context_sql, connection_id));
  return tx.commit();
}

Result<void> remove_connection(const std::filesystem::path& state_path, std::string_view connection_id) {
  ZARN_TRY(db, connect_state_database(state_path));
  ZARN_TRY(tx, sql::Transaction::begin(db, sql::Transaction::Kind::Deferred));
  // Rows that refer to the connection go first and the connection row last. The profile row is not
  // named, because deleting the connection cascades to it.
  for (const auto* sql : {"DELETE FROM desktop_dispatch_port WHERE connection=:connection",
                          "DELETE FROM desktop_dispatch_context WHERE connection=:connection",
                          "DELETE FROM desktop_connection WHERE id=:connection"}) {
    ZARN_TRY_VOID(run_for_connection(db, sql, connection_id));
  }
  ZARN_TRY_VOID(remove_plugin_port(db, connection_id));
  return tx.commit();
}

}  // namespace desktop_core
