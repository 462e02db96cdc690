// Small helpers for the row operations that run one statement on a
// connection of their own: prepare, bind by name, run, and report how many
// rows the statement itself changed, or read its first row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <tuple>

#include "desktop_core/error.hpp"
#include "desktop_core/sqlite.hpp"
#include "desktop_core/state.hpp"
#include "desktop_core/try.hpp"

namespace desktop_core::rows {

using Params = std::initializer_list<sql::NamedParam>;

inline Result<sql::Statement> prepare_bound(sql::Connection& db, std::string_view sql, Params params = {}) {
  ZARN_TRY(statement, db.prepare(sql));
  ZARN_TRY_VOID(statement.bind_named(params));
  return std::move(statement);
}

// The rows the statement changed (not counting trigger rows).
inline Result<std::int64_t> execute(sql::Connection& db, std::string_view sql, Params params = {}) {
  ZARN_TRY(statement, prepare_bound(db, sql, params));
  ZARN_TRY_VOID(statement.run());
  return db.changes();
}

// The first row, when there is one. The statement is finished before the
// caller writes.
template <class... Ts>
Result<std::optional<std::tuple<Ts...>>> select_row(sql::Connection& db, std::string_view sql, Params params = {}) {
  ZARN_TRY(statement, prepare_bound(db, sql, params));
  return statement.next_row<Ts...>();
}

// The first column of the first row, when there is a row.
template <class T>
Result<std::optional<T>> select_value(sql::Connection& db, std::string_view sql, Params params = {}) {
  ZARN_TRY(row, select_row<T>(db, sql, params));
  if (!row) return std::optional<T>{};
  return std::optional<T>(std::move(std::get<0>(*row)));
}

// A statement that yields one integer flag (SELECT EXISTS(...)).
inline Result<bool> select_flag(sql::Connection& db, std::string_view sql, Params params = {}) {
  ZARN_TRY(flag, select_value<bool>(db, sql, params));
  return flag.value_or(false);
}

// Positional forms (?1, ?2, ...), kept only until the last callers bind by
// name; new code uses the named forms above.
template <class A, class... Args>
Result<sql::Statement> prepare_bound(sql::Connection& db, std::string_view sql, const A& first, const Args&... rest) {
  ZARN_TRY(statement, db.prepare(sql));
  ZARN_TRY_VOID(statement.bind_all(first, rest...));
  return std::move(statement);
}

template <class A, class... Args>
Result<std::int64_t> execute(sql::Connection& db, std::string_view sql, const A& first, const Args&... rest) {
  ZARN_TRY(statement, prepare_bound(db, sql, first, rest...));
  ZARN_TRY_VOID(statement.run());
  return db.changes();
}

struct ClockAndDb {
  std::int64_t now;
  sql::Connection db;
};

// For the operations that read the clock first: a clock failure is reported
// without touching the database.
inline Result<ClockAndDb> now_then_connect(const std::filesystem::path& path) {
  ZARN_TRY(now, current_unix_seconds());
  ZARN_TRY(db, connect_state_database(path));
  return ClockAndDb{now, std::move(db)};
}

inline Result<ClockAndDb> connect_then_now(const std::filesystem::path& path) {
  ZARN_TRY(db, connect_state_database(path));
  ZARN_TRY(now, current_unix_seconds());
  return ClockAndDb{now, std::move(db)};
}

}  // namespace desktop_core::rows
