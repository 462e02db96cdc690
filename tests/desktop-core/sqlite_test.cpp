#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "desktop_core/sqlite.hpp"

namespace {

using desktop_core::sql::Connection;
using desktop_core::sql::Statement;
using Blob = std::vector<std::uint8_t>;

Connection memory() {
  auto db = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000);
  EXPECT_TRUE(db.has_value());
  return std::move(*db);
}

Statement prepared(Connection& db, const char* sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << sql;
  return std::move(*stmt);
}

// Every value kind goes in by name and comes back in the column order of
// the SELECT, whatever the order of the list.
TEST(SqlRow, NamedValuesComeBackTyped) {
  auto db = memory();
  auto stmt = prepared(db,
                       "SELECT :id, :flag, :name, :missing_text, :note, :count, :none, :bytes, :empty, :no_bytes");
  const Blob bytes{1, 0, 2};
  const std::optional<std::string> note = "n";
  const std::optional<std::int64_t> count = 7;
  ASSERT_TRUE(stmt.bind_named({{":name", std::string("shop")},
                               {":id", std::int64_t{1} << 40},
                               {":flag", true},
                               {":missing_text", std::optional<std::string>{}},
                               {":note", note},
                               {":count", count},
                               {":none", std::nullopt},
                               {":bytes", bytes},
                               {":empty", Blob{}},
                               {":no_bytes", std::nullopt}})
                  .has_value());
  auto row = stmt.next_row<std::int64_t, bool, std::string, std::optional<std::string>, std::optional<std::string>,
                           std::optional<std::int64_t>, std::optional<std::int64_t>, Blob, Blob, std::optional<Blob>>();
  ASSERT_TRUE(row.has_value()) << row.error().debug();
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ(**row, std::make_tuple(std::int64_t{1} << 40, true, std::string("shop"), std::optional<std::string>{},
                                   note, count, std::optional<std::int64_t>{}, bytes, Blob{}, std::optional<Blob>{}));
  auto done = stmt.next_row<std::int64_t>();
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(done->has_value());
}

// A name the SQL does not have, or a parameter of the SQL left out of the
// list, must fail instead of binding nothing or NULL.
TEST(SqlRow, BindingByNameRefusesMismatchedNames) {
  struct Case {
    const char* sql;
    bool ok;
  };
  const Case cases[] = {
      {"SELECT :a + :b", true},
      {"SELECT :b - :a + :a", true},  // a name used twice is one parameter
      {"SELECT :a", false},       // :b is not in the SQL
      {"SELECT :a + :b + :c", false},  // :c is left unbound
      {"SELECT :a + ?", false},   // a nameless parameter cannot be given by name
  };
  auto db = memory();
  for (const auto& c : cases) {
    auto stmt = prepared(db, c.sql);
    auto bound = stmt.bind_named({{":a", 1}, {":b", 2}});
    EXPECT_EQ(bound.has_value(), c.ok) << c.sql;
    if (!bound) {
      EXPECT_EQ(bound.error().code(), desktop_core::ErrorCode::Database) << c.sql;
    }
  }
}

// The first column of a storage class other than asked for is the error,
// never a silent conversion.
TEST(SqlRow, WrongColumnTypeNamesTheFirstBadColumn) {
  struct Case {
    const char* sql;
    const char* message;
  };
  const Case cases[] = {
      {"SELECT '1', 2", "invalid column type at index 0, expected integer"},
      {"SELECT 1, 2", "invalid column type at index 1, expected text"},
      {"SELECT 1, NULL", "invalid column type at index 1, expected text"},
      {"SELECT 1, 'x', 'not blob'", "invalid column type at index 2, expected blob"},
      {"SELECT 1.5, 'x', NULL", "invalid column type at index 0, expected integer"},
  };
  auto db = memory();
  for (const auto& c : cases) {
    auto stmt = prepared(db, c.sql);
    auto row = stmt.next_row<std::int64_t, std::string, std::optional<Blob>>();
    ASSERT_FALSE(row.has_value()) << c.sql;
    ASSERT_NE(row.error().sqlite_error(), nullptr) << c.sql;
    EXPECT_EQ(row.error().sqlite_error()->message, c.message) << c.sql;
  }
}

}  // namespace
