// The state database: where it lives, how both programs open it, its whole
// schema (created idempotently by whichever program starts first), and the
// desktop lock beside it. The schema is one text per subsystem so each batch
// runs as a single exec.
#include "desktop_core/state.hpp"

#include <sqlite3.h>

#include "desktop_core/try.hpp"

#include "platform/clock.hpp"
#include "platform/known_folders.hpp"

namespace desktop_core {
namespace {

// IF NOT EXISTS makes a second run harmless, but it also leaves an existing table as it is: a
// column added to this text does not reach databases that already have the table.
constexpr std::string_view core_schema = R"sql(
CREATE TABLE IF NOT EXISTS subject (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  shop_id TEXT NOT NULL,
  last_seen INTEGER
);
CREATE TABLE IF NOT EXISTS task (
  id INTEGER PRIMARY KEY,
  subject_id TEXT NOT NULL REFERENCES subject(id),
  shop_id TEXT NOT NULL,
  status TEXT NOT NULL,
  attempt INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  lease_until INTEGER
);
CREATE INDEX IF NOT EXISTS task_lookup ON task(subject_id, status, id);
CREATE TABLE IF NOT EXISTS desktop_connection (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  account_label TEXT NOT NULL,
  subject_id TEXT NOT NULL,
  shop_id TEXT NOT NULL,
  last_seen INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS desktop_pairing (
  id TEXT PRIMARY KEY,
  install_id TEXT NOT NULL,
  verifier_hash TEXT NOT NULL,
  base_url TEXT NOT NULL,
  account_id TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  pairing_code TEXT,
  error TEXT
);
CREATE TABLE IF NOT EXISTS sales_task (
  id INTEGER PRIMARY KEY,
  account_id TEXT NOT NULL,
  subject_id TEXT NOT NULL,
  shop_id TEXT NOT NULL,
  date TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  connection TEXT,
  expires_at INTEGER NOT NULL,
  units INTEGER
);
)sql";

// Order matters: the tables, the two context triggers, the drop of the
// trigger earlier versions had, then the target trigger.
constexpr std::string_view dispatch_schema = R"sql(
CREATE TABLE IF NOT EXISTS desktop_dispatch_context (
  connection TEXT PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS desktop_connection_profile (
  connection TEXT PRIMARY KEY REFERENCES desktop_connection(id) ON DELETE CASCADE,
  profile_id TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS desktop_dispatch_port (
  connection TEXT PRIMARY KEY,
  capabilities TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS desktop_dispatch_task (
  connection TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  attempt_id TEXT NOT NULL,
  deadline INTEGER NOT NULL,
  payload TEXT NOT NULL,
  delivered INTEGER NOT NULL DEFAULT 0,
  progress_at INTEGER,
  result TEXT,
  cancelled INTEGER NOT NULL DEFAULT 0
);
CREATE TRIGGER IF NOT EXISTS desktop_dispatch_context_removed
AFTER DELETE ON desktop_dispatch_context
BEGIN
  DELETE FROM desktop_dispatch_port WHERE connection=OLD.connection;
  UPDATE desktop_dispatch_task SET cancelled=1 WHERE connection=OLD.connection AND result IS NULL;
END;
CREATE TRIGGER IF NOT EXISTS desktop_dispatch_context_added
AFTER INSERT ON desktop_dispatch_context
BEGIN
  DELETE FROM desktop_dispatch_port WHERE connection=NEW.connection;
  UPDATE desktop_dispatch_task SET cancelled=1 WHERE connection=NEW.connection AND result IS NULL;
END;
DROP TRIGGER IF EXISTS desktop_dispatch_session_changed;
CREATE TRIGGER IF NOT EXISTS desktop_dispatch_target_changed
AFTER UPDATE ON desktop_connection
WHEN OLD.subject_id != NEW.subject_id OR OLD.shop_id != NEW.shop_id
  OR (OLD.account_id != NEW.account_id AND NOT EXISTS(
      SELECT 1 FROM desktop_dispatch_context d WHERE d.connection=NEW.id))
BEGIN
  DELETE FROM desktop_dispatch_port WHERE connection=NEW.id;
  UPDATE desktop_dispatch_task SET cancelled=1 WHERE connection=NEW.id AND result IS NULL;
END;
)sql";

// Deleting a port row takes its queries with it through ON DELETE CASCADE. SQLite does that only
// on connections with foreign_keys switched on, which connect_state_database sees to.
constexpr std::string_view plugin_query_schema = R"sql(
CREATE TABLE IF NOT EXISTS desktop_plugin_query_port (
  connection TEXT PRIMARY KEY NOT NULL,
  profile_id TEXT NOT NULL,
  last_seen INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS desktop_plugin_query_profile ON desktop_plugin_query_port(profile_id, last_seen);
CREATE TABLE IF NOT EXISTS desktop_plugin_query (
  request_id TEXT PRIMARY KEY NOT NULL,
  connection TEXT NOT NULL REFERENCES desktop_plugin_query_port(connection) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL,
  sent INTEGER NOT NULL DEFAULT 0,
  payload TEXT NOT NULL,
  result TEXT
);
CREATE INDEX IF NOT EXISTS desktop_plugin_query_pending ON desktop_plugin_query(connection, sent, expires_at);
)sql";

struct SeedSubject {
  std::string_view id, name, shop_id;
};
// Inserted by open_state_database on each start; a row whose id is already there is left alone.
constexpr SeedSubject seed_subjects[] = {
    {"A", "测试主体 A", "测试店铺 A"},
    {"B", "测试主体 B", "测试店铺 B"},
};

}  // namespace

// Gives <local app data>/<identifier>/state.sqlite3. Only the two known identifiers pass, so no
// other text can become part of the path, and a base folder that is missing or relative is refused
// instead of being resolved against the current directory.
Result<std::filesystem::path> state_database_path_for(std::string_view identifier) {
  if (identifier != app_identifier && identifier != wechat_uat_identifier) return std::unexpected(ErrorCode::UnknownApplication);
  auto base = platform::local_app_data_dir();
  if (!base || !base->is_absolute()) return std::unexpected(ErrorCode::NoDataDirectory);
  return *base / std::string(identifier) / "state.sqlite3";
}

Result<std::filesystem::path> state_database_path() { return state_database_path_for(app_identifier); }

// Opens one connection with the settings both programs need; it creates the file if absent but no
// tables. NOMUTEX leaves out SQLite's own locking, so two threads must not use one connection at
// the same time. With URI set, a path that begins with "file:" is read as a URI.
Result<sql::Connection> connect_state_database(const std::filesystem::path& path) {
  constexpr int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  // READWRITE 0x2, CREATE 0x4, URI 0x40 and NOMUTEX 0x8000 add up to 0x8046; changing the flags
  // has to be done in both places.
  static_assert(flags == 0x8046);
  ZARN_TRY(db, sql::Connection::open(path, flags, state_busy_timeout_ms));
  // SQLite keeps this setting per connection and not in the file, so it is repeated at each open.
  // Without it the REFERENCES and CASCADE clauses of the schemas would do nothing.
  ZARN_TRY_VOID(db.exec("PRAGMA foreign_keys=1"));
  return std::move(db);
}

Result<void> create_core_schema(sql::Connection& db) { return db.exec(core_schema); }
Result<void> create_dispatch_schema(sql::Connection& db) { return db.exec(dispatch_schema); }
Result<void> create_plugin_query_schema(sql::Connection& db) { return db.exec(plugin_query_schema); }

// Prepares the database at program start: folder, connection, journal mode, schemas, seed rows, in
// that order, stopping at the first failure. Steps already done stay, and a later start passes
// over them. The connection used here closes on return; the StateStore is made from the path
// alone.
Result<StateStore> open_state_database(const std::filesystem::path& path) {
  StateStore store{path};
  // A bare file name has no parent, so there is no folder to create.
  if (const auto parent = path.parent_path(); !parent.empty()) {
    ZARN_TRY_VOID(platform::create_private_dirs(parent));
  }
  ZARN_TRY(db, connect_state_database(path));
  // Write-ahead logging: a commit is one synchronous write of the log
  // (synchronous stays FULL), and readers never wait for a writer. The mode
  // is stored in the file, so every later connection of both programs uses it.
  ZARN_TRY_VOID(db.exec("PRAGMA journal_mode=WAL"));
  // The core batch must come first: the dispatch batch puts a trigger on desktop_connection, and
  // SQLite refuses a trigger on a table that does not exist.
  for (auto* batch : {&create_core_schema, &create_dispatch_schema, &create_plugin_query_schema}) {
    ZARN_TRY_VOID((*batch)(db));
  }
  // OR IGNORE skips a row whose id exists, so later changes to the name or shop of "A" or "B"
  // survive a restart.
  ZARN_TRY(insert, db.prepare("INSERT OR IGNORE INTO subject (id, name, shop_id) VALUES (:id, :name, :shop)"));
  for (const auto& seed : seed_subjects) {
    ZARN_TRY_VOID(insert.bind_named({{":id", seed.id}, {":name", seed.name}, {":shop", seed.shop_id}}));
    // run() resets the statement at its end, which is what allows the next seed to be bound to it.
    ZARN_TRY_VOID(insert.run());
  }
  return store;
}

Result<std::int64_t> current_unix_seconds() {
  if (auto now = platform::unix_seconds()) return *now;
  return std::unexpected(ErrorCode::Clock);
}

// Swaps the last extension, so state.sqlite3 gives state.desktop.lock in the same folder;
// replace_extension supplies the dot.
std::filesystem::path desktop_lock_path(const std::filesystem::path& state_path) {
  auto lock = state_path;
  lock.replace_extension("desktop.lock");
  return lock;
}

namespace {

// Creates the file when it is absent, for the holder and for the one that only asks. The file's
// existence therefore says nothing about a running desktop program; the lock on it does.
Result<platform::File> open_lock_file(const std::filesystem::path& state_path) {
  ZARN_TRY(file, platform::File::open(desktop_lock_path(state_path), {.read = true, .write = true, .create = true}));
  return std::move(file);
}

}  // namespace

// A lock held elsewhere is an ordinary answer, false, and becomes DesktopAlreadyRunning; errors of
// the attempt itself are passed on as they are. The file moves into the DesktopLock so that it
// stays open after this call, and the caller must keep that object for as long as it wants the
// lock.
Result<DesktopLock> acquire_desktop_lock(const std::filesystem::path& state_path) {
  ZARN_TRY(file, open_lock_file(state_path));
  ZARN_TRY(taken, file.try_lock());
  if (!taken) return std::unexpected(ErrorCode::DesktopAlreadyRunning);
  return DesktopLock(std::move(file));
}

// Asks whether another holder has the lock without trying to take it, so the question cannot get
// in the way of a desktop program that is just starting.
Result<void> require_desktop_running(const std::filesystem::path& state_path) {
  ZARN_TRY(file, open_lock_file(state_path));
  ZARN_TRY(held, file.locked_by_other());
  if (!held) return std::unexpected(ErrorCode::DesktopNotRunning);
  return {};
}

}  // namespace desktop_core
