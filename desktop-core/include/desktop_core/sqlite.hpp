// A thin owner of SQLite handles whose failures come back as DesktopError
// (Database). Column reads are type-checked: a column of another storage
// class than asked for is an error, never a silent conversion.
//
// Rows are read as typed tuples and parameters bound by name:
//
//   auto stmt = db.prepare("SELECT id, name FROM shop WHERE subject_id = :subject AND seen > :since");
//   ZARN_TRY_VOID(stmt->bind_named({{":subject", subject_id}, {":since", now - window}}));
//   ZARN_TRY(row, stmt->next_row<std::int64_t, std::string>());   // nullopt when done
//   ZARN_TRY(cells, stmt->row<std::int64_t, std::optional<std::string>>());  // after step()
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "desktop_core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace desktop_core::sql {

class Statement;

// A value to bind, from any type the tables store. It only views its text or
// blob: the statement copies what it binds, so a temporary argument is fine.
class Param {
 public:
  Param(std::int64_t value) noexcept : value_(value) {}                      // NOLINT: converting by design
  Param(int value) noexcept : value_(std::int64_t{value}) {}                 // NOLINT
  Param(bool value) noexcept : value_(std::int64_t{value ? 1 : 0}) {}        // NOLINT
  Param(std::string_view text) noexcept : value_(text) {}                    // NOLINT
  Param(const char* text) noexcept : value_(std::string_view(text)) {}       // NOLINT
  Param(const std::string& text) noexcept : value_(std::string_view(text)) {}  // NOLINT
  Param(std::span<const std::uint8_t> blob) noexcept : value_(blob) {}      // NOLINT
  Param(const std::vector<std::uint8_t>& blob) noexcept : value_(std::span<const std::uint8_t>(blob)) {}  // NOLINT
  Param(std::nullopt_t) noexcept {}                                          // NOLINT
  Param(const std::optional<std::string>& text) noexcept {                   // NOLINT
    if (text) value_ = std::string_view(*text);
  }
  Param(const std::optional<std::int64_t>& value) noexcept {                 // NOLINT
    if (value) value_ = *value;
  }

 private:
  friend class Statement;
  std::variant<std::monostate, std::int64_t, std::string_view, std::span<const std::uint8_t>> value_;
};

struct NamedParam {
  std::string_view name;  // as written in the SQL, with its ":"
  Param value;
};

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

  // By name (":now"). A name the statement does not have is an error.
  Result<void> bind(std::string_view name, Param value);
  // Binds every parameter of the statement by name; a parameter of the
  // statement left out of the list is an error, so none silently stays NULL.
  Result<void> bind_named(std::initializer_list<NamedParam> params);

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

  // One column by its C++ type: std::int64_t, bool (an integer, non-zero is
  // true), std::string, std::vector<std::uint8_t> (blob), or std::optional of
  // std::int64_t, std::string or the blob for a column that may be NULL.
  template <class T>
  Result<T> column(int index) const;

  // The current row's columns 0..N-1 as a tuple; the first column of the
  // wrong type is the error.
  template <class... Ts>
  Result<std::tuple<Ts...>> row() const {
    return read_row<Ts...>(std::index_sequence_for<Ts...>{});
  }

  // Steps, then reads the row; nullopt once the statement is done.
  template <class... Ts>
  Result<std::optional<std::tuple<Ts...>>> next_row() {
    auto more = step();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return std::optional<std::tuple<Ts...>>{};
    auto cells = row<Ts...>();
    if (!cells) return std::unexpected(std::move(cells).error());
    return std::optional<std::tuple<Ts...>>(std::move(*cells));
  }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
  DesktopError error_here() const;
  Result<void> bind(int index, const Param& value);

  template <class... Ts, std::size_t... I>
  Result<std::tuple<Ts...>> read_row(std::index_sequence<I...>) const {
    std::tuple<Result<Ts>...> cells{column<Ts>(static_cast<int>(I))...};
    const DesktopError* failure = nullptr;
    (void)((std::get<I>(cells) || (failure = &std::get<I>(cells).error(), false)) && ...);
    if (failure != nullptr) return std::unexpected(*failure);
    return std::tuple<Ts...>{std::move(*std::get<I>(cells))...};
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

template <class T>
Result<T> Statement::column(int index) const {
  using Blob = std::vector<std::uint8_t>;
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return column_int64(index);
  } else if constexpr (std::is_same_v<T, bool>) {
    auto value = column_int64(index);
    if (!value) return std::unexpected(std::move(value).error());
    return *value != 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return column_text(index);
  } else if constexpr (std::is_same_v<T, Blob>) {
    return column_blob(index);
  } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
    return column_optional_int64(index);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return column_optional_text(index);
  } else if constexpr (std::is_same_v<T, std::optional<Blob>>) {
    return column_optional_blob(index);
  } else {
    static_assert(!sizeof(T*), "no column reader for this type");
  }
}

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
