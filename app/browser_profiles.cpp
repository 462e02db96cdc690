// Every read-write open migrates: the two later columns are added when
// missing and rows without a profile id get one, inside one immediate
// transaction, so every caller sees the current column set.
#include "browser_profiles.hpp"

#include <sqlite3.h>

#include <vector>

#include "desktop_core/uuid.hpp"

namespace zarn::app {

namespace {
// The table is created without `owner_key` and `profile_id`, so a new database gets them from the
// same ALTER steps as an old one.
constexpr std::string_view create_browser_profile =
    "CREATE TABLE IF NOT EXISTS browser_profile (id INTEGER PRIMARY KEY AUTOINCREMENT, browser TEXT NOT NULL, "
    "account_label TEXT NOT NULL, account_blob BLOB NOT NULL, password_blob BLOB NOT NULL, profile_revision INTEGER "
    "NOT NULL DEFAULT 1)";

// Returns false at the first failure and may leave the transaction open;
// `open_browser_profiles_db` then rolls it back.
bool migrate(desktop_core::sql::Connection& db) {
  // IMMEDIATE takes the write lock before the columns are read. Otherwise two openers could both
  // find a column missing, and the second ALTER would fail on a duplicate name.
  if (!db.exec("BEGIN IMMEDIATE") || !db.exec(create_browser_profile)) return false;
  auto info = db.prepare("PRAGMA table_info(browser_profile)");
  if (!info) return false;
  bool has_owner = false;
  bool has_profile_id = false;
  while (true) {
    auto more = info->step();
    if (!more) return false;
    if (!*more) break;
    // Column 1 of `table_info` is the column's name.
    auto name = info->column_text(1);
    if (!name) return false;
    has_owner = has_owner || *name == "owner_key";
    has_profile_id = has_profile_id || *name == "profile_id";
  }
  if (!has_owner && !db.exec("ALTER TABLE browser_profile ADD COLUMN owner_key TEXT")) return false;
  if (!has_profile_id && !db.exec("ALTER TABLE browser_profile ADD COLUMN profile_id TEXT")) return false;
  // The ids are collected first and the select is destroyed with its scope, so no read is still
  // stepping through the table while its rows change.
  std::vector<std::int64_t> ids;
  {
    auto select = db.prepare("SELECT id FROM browser_profile WHERE profile_id IS NULL");
    if (!select) return false;
    while (true) {
      auto more = select->step();
      if (!more) return false;
      if (!*more) break;
      auto id = select->column_int64(0);
      if (!id) return false;
      ids.push_back(*id);
    }
  }
  for (const auto id : ids) {
    // Each row needs its own id, hence one update per row instead of a single statement.
    auto update = db.prepare("UPDATE browser_profile SET profile_id=:profile_id WHERE id=:id AND profile_id IS NULL");
    if (!update || !update->bind_named({{":profile_id", desktop_core::new_uuid_v4_text()}, {":id", id}}) ||
        !update->step())
      return false;
  }
  return static_cast<bool>(db.exec("COMMIT"));
}
}  // namespace

// Only builds paths and a gate; nothing is opened here. Each call makes a separate gate, while
// copies of one result share its count.
BrowserProfiles browser_profiles_state(const std::filesystem::path& data_folder) {
  return BrowserProfiles{.database_path = data_folder / "browser-profiles.sqlite3",
                         .profiles_folder = data_folder / "browser-profiles",
                         .gate = new_blocking_gate(browser_profiles_gate_limit)};
}

cloud::Result<desktop_core::sql::Connection> open_browser_profiles_db(const BrowserProfiles& profiles) {
  // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use the
  // returned connection at once.
  auto db = desktop_core::sql::Connection::open(
      profiles.database_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
      browser_profiles_busy_timeout_ms);
  if (!db) return std::unexpected(std::string(browser_profiles_failed_text));
  // `secure_delete` overwrites deleted content with zeros, which matters for the account and
  // password blobs. It is set here for each connection that is opened.
  if (!db->exec("PRAGMA secure_delete=1") || !migrate(*db)) {
    db->rollback_quietly();
    return std::unexpected(std::string(browser_profiles_failed_text));
  }
  return std::move(*db);
}

cloud::Result<bool> browser_profile_exists(const BrowserProfiles& profiles, std::string_view owner_key,
                                           std::string_view profile_id) {
  auto db = open_browser_profiles_db(profiles);
  if (!db) return std::unexpected(std::move(db).error());
  auto select = db->prepare(
      "SELECT EXISTS(SELECT 1 FROM browser_profile WHERE owner_key=:owner_key AND profile_id=:profile_id)");
  if (!select || !select->bind_named({{":owner_key", owner_key}, {":profile_id", profile_id}}))
    return std::unexpected(std::string(browser_profiles_failed_text));
  auto row = select->next_row<bool>();
  // EXISTS yields a row even without a match (0, read as false), so a missing row is an error here
  // and not a "no".
  if (!row || !*row) return std::unexpected(std::string(browser_profiles_failed_text));
  return std::get<0>(**row);
}

}  // namespace zarn::app
