// Error propagation for std::expected results, used across the tree.
//
//   ZARN_TRY(db, connect_state_database(path));   // db: the value, by reference
//   ZARN_TRY_VOID(stmt.bind(":now", now));
//
// On failure the enclosing function returns std::unexpected(error). The error
// converts to the enclosing function's error type through that type's own
// converting constructor, so each layer states its conversions once, beside
// its error type, and call sites never translate by hand. Where a chain reads
// better, and_then/transform on the result are just as welcome.
#pragma once

#include <expected>
#include <utility>

#define ZARN_TRY_CONCAT_INNER(a, b) a##b
#define ZARN_TRY_CONCAT(a, b) ZARN_TRY_CONCAT_INNER(a, b)

#define ZARN_TRY(var, expr)                                                   \
  auto&& ZARN_TRY_CONCAT(var, _zarn_result) = (expr);                         \
  if (!ZARN_TRY_CONCAT(var, _zarn_result))                                    \
    return std::unexpected(std::move(ZARN_TRY_CONCAT(var, _zarn_result)).error()); \
  auto& var = *ZARN_TRY_CONCAT(var, _zarn_result)

#define ZARN_TRY_VOID(expr) ZARN_TRY_VOID_IMPL(expr, ZARN_TRY_CONCAT(zarn_try_void_, __LINE__))
#define ZARN_TRY_VOID_IMPL(expr, name)                              \
  do {                                                              \
    auto&& name = (expr);                                           \
    if (!name) return std::unexpected(std::move(name).error());     \
  } while (false)
