// A thin owner of SQLite handles whose failures come back as DesktopError
// (Database). Column reads are type-checked: a column of another storage
// class than asked for is an error, never a silent conversion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace desktop_core::sql {

class Statement;

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  // flags: SQLITE_OPEN_* bits; busy_timeout in milliseconds.
  static Result<Connection> open(const std::filesystem::path& path, int flags, int busy_timeout_ms);

  // Runs a batch of statements separated by ";".
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);

  // Rows changed by the last statement itself (trigger rows not counted).
  std::int64_t changes() const noexcept;
  std::int64_t last_insert_rowid() const noexcept;
  bool in_transaction() const noexcept;
  // ROLLBACK when a transaction is open; its own failure is ignored.
  void rollback_quietly() noexcept;

  sqlite3* native() const noexcept { return db_; }
  DesktopError last_error() const;

 private:
  explicit Connection(sqlite3* db) noexcept : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  // Parameters are 1-based, as in the SQL (?1, ?2, ...).
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, int value) { return bind(index, std::int64_t{value}); }
  Result<void> bind(int index, std::span<const std::uint8_t> blob);
  Result<void> bind(int index, std::nullopt_t);
  Result<void> bind(int index, const std::optional<std::string>& text);
  Result<void> bind_bool(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }

  // Binds all arguments in order, starting at ?1.
  template <class... Args>
  Result<void> bind_all(const Args&... args) {
    int index = 0;
    Result<void> result{};
    ((result = result ? bind(++index, args) : result), ...);
    return result;
  }

  // true: a row is ready; false: done.
  Result<bool> step();
  // Steps to the end; the count of rows seen.
  Result<std::int64_t> run();
  void reset() noexcept;

  Result<std::int64_t> column_int64(int column) const;
  Result<std::optional<std::int64_t>> column_optional_int64(int column) const;
  Result<std::string> column_text(int column) const;
  Result<std::optional<std::string>> column_optional_text(int column) const;
  Result<std::vector<std::uint8_t>> column_blob(int column) const;
  Result<std::optional<std::vector<std::uint8_t>>> column_optional_blob(int column) const;
  bool column_is_null(int column) const noexcept;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
  DesktopError error_here() const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Begins a transaction ("BEGIN IMMEDIATE" / "BEGIN DEFERRED") and rolls it
// back on destruction unless commit() succeeded.
class Transaction {
 public:
  enum class Kind { Deferred, Immediate };
  static Result<Transaction> begin(Connection& db, Kind kind);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  explicit Transaction(Connection& db) noexcept : db_(&db) {}
  Connection* db_;
};

}  // namespace desktop_core::sql
