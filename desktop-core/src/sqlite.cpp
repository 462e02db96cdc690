// The SQLite wrapper: owners of the connection and statement handles, the
// type-checked column reads, the typed row reader and named binding built
// on them, and the transaction guard. Every failure becomes a DesktopError
// (Database) carrying SQLite's extended code and message.
#include "desktop_core/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>

#include <fmt/format.h>

#include "desktop_core/try.hpp"
#include "platform/path_text.hpp"

namespace desktop_core::sql {
namespace {

// With an open handle the code and message come from the connection, so call this before another
// SQLite call on it replaces them; rc then goes unused. Without a handle, as when an open gives
// none, rc supplies both.
DesktopError error_of(sqlite3* db, int rc) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  return SqliteError{code, text != nullptr ? text : ""};
}

DesktopError column_type_error(int column, const char* wanted) {
  return SqliteError{SQLITE_MISMATCH, fmt::format("invalid column type at index {}, expected {}", column, wanted)};
}

}  // namespace

// Nulling the source leaves one owner, so the handle is closed once.
Connection::Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this test a self-move would close the handle and then keep the dead pointer.
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  // close_v2 accepts a connection that still has unfinalized statements and puts off the real
  // close until the last one is finalized, so a Statement may be destroyed after its Connection.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<Connection> Connection::open(const std::filesystem::path& path, int flags, int busy_timeout_ms) {
  sqlite3* raw = nullptr;
  const std::string name = platform::path_to_utf8(path);  // SQLite takes UTF-8
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  // SQLite usually hands back a handle even when the open fails, and it must be closed too. Taking
  // ownership before rc is checked does that, and the error is read from raw before db is
  // destroyed on return.
  Connection db(raw);
  if (rc != SQLITE_OK) return std::unexpected(error_of(raw, rc));
  if (const int t = sqlite3_busy_timeout(raw, busy_timeout_ms); t != SQLITE_OK) {
    return std::unexpected(error_of(raw, t));
  }
  // Every operation opens and closes its own connection, so a close is
  // often the file's last one. By default that close takes the database's
  // exclusive lock to checkpoint and remove the write-ahead log, syncs
  // included, and every connection opened meanwhile, readers too, waits on
  // it: on a slow disk past the busy timeout. The commits' automatic
  // checkpoints, which block no reader, keep the log bounded instead.
  if (const int c = sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr); c != SQLITE_OK) {
    return std::unexpected(error_of(raw, c));
  }
  return db;
}

Result<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs text that ends in a NUL, which a string_view does not promise. The text may
  // hold several statements; they run in turn until one fails, and those before it stay done
  // unless a transaction is open.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message is SQLite's own allocation, so it is copied before it is freed.
    std::string detail = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return std::unexpected(SqliteError{sqlite3_extended_errcode(db_), std::move(detail)});
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the text needs no closing NUL. The tail pointer is null, so whatever
  // follows the first statement is dropped without an error: batches belong in exec.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return Statement(db_, stmt);
}

std::int64_t Connection::changes() const noexcept { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(db_); }
// Autocommit is off exactly while a BEGIN is open, so 0 means a transaction.
bool Connection::in_transaction() const noexcept { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

void Connection::rollback_quietly() noexcept {
  // SQLite ends the transaction by itself on some errors, such as a full disk, and a ROLLBACK
  // would then fail; the check skips it. Errors of the ROLLBACK itself are dropped.
  if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

DesktopError Connection::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  other.db_ = nullptr;
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is finalized before its pointer is overwritten, or it would leak
    // and keep its connection from closing fully.
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.db_ = nullptr;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

DesktopError Statement::error_here() const { return error_of(db_, sqlite3_errcode(db_)); }

Result<void> Statement::bind(int index, std::int64_t value) {
  // Parameter indexes start at 1, while the column indexes of the reads below start at 0. A
  // statement that has been stepped must be reset before it is bound again, or SQLite refuses the
  // bind.
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error_here());
  return {};
}

Result<void> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may end right after
  // it.
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return std::unexpected(error_here());
  }
  return {};
}

Result<void> Statement::bind(int index, std::span<const std::uint8_t> blob) {
  // A zero-length blob must still bind as a blob, not as NULL.
  static const std::uint8_t empty = 0;
  // An empty span may have a null data pointer, and SQLite binds a null pointer as NULL; the
  // address of a static byte with length 0 avoids that.
  const void* data = blob.empty() ? &empty : blob.data();
  if (sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
    return std::unexpected(error_here());
  }
  return {};
}

Result<void> Statement::bind(int index, std::nullopt_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(error_here());
  return {};
}

Result<void> Statement::bind(int index, const std::optional<std::string>& text) {
  if (text) return bind(index, std::string_view(*text));
  return bind(index, std::nullopt);
}

Result<void> Statement::bind(int index, const Param& value) {
  return std::visit(
      [&](const auto& v) -> Result<void> {
        using V = std::decay_t<decltype(v)>;
        // The variant's empty alternative stands for NULL; the others go to the bind overload of
        // their own type.
        if constexpr (std::is_same_v<V, std::monostate>) {
          return bind(index, std::nullopt);
        } else {
          return bind(index, v);
        }
      },
      value.value_);
}

Result<void> Statement::bind(std::string_view name, Param value) {
  const std::string key(name);
  // The name includes its prefix character, as in ":id". SQLite answers 0 for an unknown name,
  // which no real parameter has, since indexes start at 1.
  const int index = sqlite3_bind_parameter_index(stmt_, key.c_str());
  if (index == 0) return std::unexpected(SqliteError{SQLITE_RANGE, fmt::format("no parameter named {}", key)});
  return bind(index, value);
}

// Binds by name, then walks the statement's own parameters to find one the caller left out. SQLite
// would run it as NULL, or with the value of an earlier run, and report nothing. With ":id, :name"
// in the SQL and just ":id" given, the result is "parameter :name not bound".
Result<void> Statement::bind_named(std::initializer_list<NamedParam> params) {
  for (const auto& p : params) {
    if (auto bound = bind(p.name, p.value); !bound) return bound;
  }
  const int count = sqlite3_bind_parameter_count(stmt_);
  for (int index = 1; index <= count; ++index) {
    const char* name = sqlite3_bind_parameter_name(stmt_, index);
    const std::string_view wanted = name != nullptr ? name : "";
    const bool given = std::any_of(params.begin(), params.end(), [&](const NamedParam& p) { return p.name == wanted; });
    if (!given) {
      // A parameter without a name cannot be given here, so it is reported by position, such as
      // "?2".
      const std::string shown = wanted.empty() ? fmt::format("?{}", index) : std::string(wanted);
      return std::unexpected(SqliteError{SQLITE_RANGE, fmt::format("parameter {} not bound", shown)});
    }
  }
  return {};
}

// True means a row is ready to read, false that the statement has finished.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, rc));
}

// Steps to the end and counts the rows returned, not the rows changed: a plain INSERT gives 0, and
// changes() tells what it did. The closing reset lets the caller bind and run the same statement
// again.
Result<std::int64_t> Statement::run() {
  std::int64_t rows = 0;
  for (;;) {
    ZARN_TRY(more, step());
    if (!more) break;
    ++rows;
  }
  sqlite3_reset(stmt_);
  return rows;
}

// A reset keeps the bound values; they last until they are bound anew.
void Statement::reset() noexcept { sqlite3_reset(stmt_); }

bool Statement::column_is_null(int column) const noexcept { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Result<std::int64_t> Statement::column_int64(int column) const {
  // SQLite would convert instead of failing, reading the text "abc" as 0, so the stored type is
  // checked before the value is fetched. The text and blob reads do the same.
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::unexpected(column_type_error(column, "integer"));
  return sqlite3_column_int64(stmt_, column);
}

Result<std::optional<std::int64_t>> Statement::column_optional_int64(int column) const {
  if (column_is_null(column)) return std::optional<std::int64_t>{};
  ZARN_TRY(v, column_int64(column));
  return std::optional<std::int64_t>(v);
}

Result<std::string> Statement::column_text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::unexpected(column_type_error(column, "text"));
  const auto* text = sqlite3_column_text(stmt_, column);
  // The byte count is asked for after the text pointer, so that it belongs to the UTF-8 form just
  // made. Using it instead of the first NUL keeps text with embedded NULs whole.
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  return std::string(reinterpret_cast<const char*>(text), size);
}

Result<std::optional<std::string>> Statement::column_optional_text(int column) const {
  if (column_is_null(column)) return std::optional<std::string>{};
  ZARN_TRY(v, column_text(column));
  return std::optional<std::string>(std::move(v));
}

Result<std::vector<std::uint8_t>> Statement::column_blob(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_BLOB) return std::unexpected(column_type_error(column, "blob"));
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  // For a zero-length blob SQLite gives a null pointer and size 0, which makes an empty vector.
  return std::vector<std::uint8_t>(data, data + size);
}

Result<std::optional<std::vector<std::uint8_t>>> Statement::column_optional_blob(int column) const {
  if (column_is_null(column)) return std::optional<std::vector<std::uint8_t>>{};
  ZARN_TRY(v, column_blob(column));
  return std::optional<std::vector<std::uint8_t>>(std::move(v));
}

Result<Transaction> Transaction::begin(Connection& db, Kind kind) {
  // Immediate takes the write lock here, so waiting for another writer happens before any work is
  // done. Deferred takes its locks at the first read or write, and a later write can still fail as
  // busy.
  ZARN_TRY_VOID(db.exec(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  return Transaction(db);
}

Transaction::~Transaction() {
  // A null db_ marks a committed transaction; otherwise leaving the scope, early error returns
  // included, rolls back.
  if (db_ != nullptr) db_->rollback_quietly();
}

Result<void> Transaction::commit() {
  auto done = db_->exec("COMMIT");
  if (!done) return done;  // the destructor rolls back what is left
  // Clearing the pointer disarms the destructor. It also means commit must not be called again
  // once it has succeeded; after a failure db_ is still set.
  db_ = nullptr;
  return {};
}

}  // namespace desktop_core::sql
