// The device authorization row, a login's device token, and the clean-up when a session ends.
#include "cloud/device.hpp"

#include <sqlite3.h>

#include "desktop_core/dispatch.hpp"
#include "desktop_core/plugin_query.hpp"
#include "desktop_core/secret.hpp"
#include "desktop_core/state.hpp"
#include "desktop_core/try.hpp"
#include "desktop_core/uuid.hpp"

namespace zarn::cloud {

namespace {
// Keeps a one-row SQLite table that ties this installation to a service address, an account and an
// encrypted device token. CHECK(id=1) holds the table to that row. Both readers go through
// ensure_desktop_cloud_row, which makes the table and row on demand, so a missing row counts as a
// failure for them rather than as an unpaired device. The session clean-up at the end works on
// dispatch tasks and plug-in queries and leaves this row alone.
constexpr std::string_view create_desktop_cloud =
    "CREATE TABLE IF NOT EXISTS desktop_cloud (\n            id INTEGER PRIMARY KEY CHECK(id=1), install_id TEXT NOT "
    "NULL, base_url TEXT NOT NULL DEFAULT '',\n            account_id TEXT NOT NULL DEFAULT '', verifier BLOB, token "
    "BLOB, device_id TEXT);";

std::string device_config_failed() { return std::string(device_config_failed_text); }
}  // namespace

Result<desktop_core::sql::Connection> ensure_desktop_cloud_row(const std::filesystem::path& store_path) {
  // NOMUTEX drops SQLite's own locking on the connection, so one returned here must not be used by
  // two threads at once. The busy timeout lets a statement wait up to 3000 ms for another writer.
  auto db = desktop_core::sql::Connection::open(
      store_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
      desktop_cloud_busy_timeout_ms);
  if (!db || !db->exec(create_desktop_cloud)) return std::unexpected(device_config_failed());
  // A new UUID is bound on each call, but OR IGNORE discards it once row 1 exists, so install_id
  // keeps its first value.
  auto insert = db->prepare("INSERT OR IGNORE INTO desktop_cloud(id,install_id) VALUES (1,:install_id)");
  if (!insert || !insert->bind_named({{":install_id", desktop_core::new_uuid_v4_text()}}) || !insert->step())
    return std::unexpected(device_config_failed());
  return std::move(*db);
}

Result<DeviceLinkRow> read_device_link_row(const std::filesystem::path& store_path) {
  ZARN_TRY(db, ensure_desktop_cloud_row(store_path));
  auto select = db.prepare("SELECT base_url,account_id,token,install_id,device_id FROM desktop_cloud WHERE id=1");
  if (!select) return std::unexpected(device_config_failed());
  // The types follow the SELECT list by position; the two optionals are the columns that may be
  // NULL, token and device_id.
  auto row = select->next_row<std::string, std::string, std::optional<std::vector<std::uint8_t>>, std::string,
                              std::optional<std::string>>();
  if (!row || !*row) return std::unexpected(device_config_failed());
  auto& [base_url, account_id, token, install_id, device_id] = **row;
  return DeviceLinkRow{std::move(base_url), std::move(account_id), std::move(token), std::move(install_id),
                       std::move(device_id)};
}

// The address and account are compared inside the query, so a token stored for another login gives
// an empty optional, just like no token. Errors are left for database and decryption failures.
Result<std::optional<std::string>> load_device_token(const std::filesystem::path& store_path, std::string_view base_url,
                                                     std::string_view account_id) {
  auto db = ensure_desktop_cloud_row(store_path);
  if (!db) return std::unexpected(std::move(db).error());
  auto select = db->prepare(
      "SELECT token FROM desktop_cloud WHERE id=1 AND base_url=:base_url AND account_id=:account_id AND token IS NOT "
      "NULL");
  if (!select || !select->bind_named({{":base_url", base_url}, {":account_id", account_id}}))
    return std::unexpected(device_config_failed());
  auto found = select->step();
  if (!found) return std::unexpected(device_config_failed());
  if (!*found) return std::optional<std::string>{};
  auto blob = select->column_blob(0);
  if (!blob) return std::unexpected(device_config_failed());
  auto token = desktop_core::unprotect_with_dpapi(*blob);
  if (!token) return std::unexpected(std::move(token).error());
  return std::optional<std::string>(std::move(*token));
}

// Tasks are cancelled first; if that fails, the queries stay as they are and the error is
// returned.
desktop_core::Result<void> cancel_dispatch_and_queries(const std::filesystem::path& store_path) {
  const desktop_core::StateStore store{store_path};
  ZARN_TRY_VOID(desktop_core::cancel_unfinished_dispatch_tasks(store));
  return desktop_core::clear_plugin_queries(store);
}

}  // namespace zarn::cloud
