// Small helpers for the row operations that run one bound statement on a
// connection of their own: prepare, bind in order from ?1, run, and report
// how many rows the statement itself changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "desktop_core/error.hpp"
#include "desktop_core/sqlite.hpp"
#include "desktop_core/state.hpp"

namespace desktop_core::rows {

template <class... Args>
Result<sql::Statement> prepare_bound(sql::Connection& db, std::string_view sql, const Args&... args) {
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(args...); !bound) return std::unexpected(bound.error());
  return statement;
}

// The rows the statement changed (not counting trigger rows).
template <class... Args>
Result<std::int64_t> execute(sql::Connection& db, std::string_view sql, const Args&... args) {
  auto statement = prepare_bound(db, sql, args...);
  if (!statement) return std::unexpected(statement.error());
  if (auto ran = statement->run(); !ran) return std::unexpected(ran.error());
  return db.changes();
}

// A statement that yields one integer flag (SELECT EXISTS(...)).
template <class... Args>
Result<bool> select_flag(sql::Connection& db, std::string_view sql, const Args&... args) {
  auto statement = prepare_bound(db, sql, args...);
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  auto flag = statement->column_int64(0);
  if (!flag) return std::unexpected(flag.error());
  return *flag != 0;
}

struct ClockAndDb {
  std::int64_t now;
  sql::Connection db;
};

// For the operations that read the clock first: a clock failure is reported
// without touching the database.
inline Result<ClockAndDb> now_then_connect(const std::filesystem::path& path) {
  auto now = current_unix_seconds();
  if (!now) return std::unexpected(now.error());
  auto db = connect_state_database(path);
  if (!db) return std::unexpected(db.error());
  return ClockAndDb{*now, std::move(*db)};
}

inline Result<ClockAndDb> connect_then_now(const std::filesystem::path& path) {
  auto db = connect_state_database(path);
  if (!db) return std::unexpected(db.error());
  auto now = current_unix_seconds();
  if (!now) return std::unexpected(now.error());
  return ClockAndDb{*now, std::move(*db)};
}

}  // namespace desktop_core::rows
