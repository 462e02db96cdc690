// Error propagation for std::expected results, used across the tree.
//
//   ZARN_TRY(db, connect_state_database(path));   // db: the value, by reference
//   ZARN_TRY_VOID(stmt.bind(":now", now));
//
// On failure the enclosing function returns std::unexpected(error). The error
// converts to the enclosing function's error type through that type's own
// converting constructor, so each layer states its conversions once, beside
// its error type, and call sites never translate by hand. (The standard
// library of the compilers we build with has no and_then/transform on
// std::expected yet, so these macros are the one idiom.)
#pragma once

#include <expected>
#include <utility>

#define ZARN_TRY_CONCAT_INNER(a, b) a##b
#define ZARN_TRY_CONCAT(a, b) ZARN_TRY_CONCAT_INNER(a, b)

// Variadic so that a braced argument list with commas, such as
// ZARN_TRY_VOID(stmt.bind_named({{":a", a}, {":b", b}})), stays one argument.
#define ZARN_TRY(var, ...)                                                    \
  auto&& ZARN_TRY_CONCAT(var, _zarn_result) = (__VA_ARGS__);                  \
  if (!ZARN_TRY_CONCAT(var, _zarn_result))                                    \
    return std::unexpected(std::move(ZARN_TRY_CONCAT(var, _zarn_result)).error()); \
  auto& var = *ZARN_TRY_CONCAT(var, _zarn_result)

#define ZARN_TRY_VOID(...) ZARN_TRY_VOID_IMPL(ZARN_TRY_CONCAT(zarn_try_void_, __LINE__), __VA_ARGS__)
#define ZARN_TRY_VOID_IMPL(name, ...)                               \
  do {                                                              \
    auto&& name = (__VA_ARGS__);                                    \
    if (!name) return std::unexpected(std::move(name).error());     \
  } while (false)
