// Arranging dispatch rows by plain SQL, with times relative to now, so the
// liveness windows are tested by editing timestamps instead of waiting.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>

#include "desktop_core/state.hpp"
#include "temp_state.hpp"

namespace dispatch_test {

// Builds SQL INSERT statements from row values and runs them through the state fixture, so a test
// sets up connections, ports and tasks directly in the tables. Text values pass through one
// quoting helper that doubles each single quote, so it's becomes 'it''s', and turns an absent
// value into a bare NULL, distinct from the empty string ''. Times are given as offsets and
// resolved against now() when a row is inserted. A derived fixture adds a held desktop lock on the
// same store.
inline std::string sql_text(const std::optional<std::string>& text) {
  if (!text) return "NULL";
  std::string out = "'";
  for (char c : *text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

struct ConnectionRow {
  std::string id;
  std::string account = "acc";
  std::string subject = "sub";
  std::string shop = "shop";
  // Subtracted from now() on insert: with now() at 1000, 20 stores last_seen 980, and a negative
  // value lands in the future.
  std::int64_t seen_ago = 0;
  bool desktop = false;
  std::optional<std::string> profile = std::nullopt;
};

class DispatchFixture : public test_support::StateFixture {
 protected:
  void add_connection(const ConnectionRow& row) {
    exec(fmt::format(
        "INSERT INTO desktop_connection(id,account_id,account_label,subject_id,shop_id,last_seen) "
        "VALUES({},{},'label',{},{},{})",
        sql_text(row.id), sql_text(row.account), sql_text(row.subject), sql_text(row.shop), now() - row.seen_ago));
    if (row.desktop) exec(fmt::format("INSERT INTO desktop_dispatch_context(connection) VALUES({})", sql_text(row.id)));
    // Without a profile no row is written at all, rather than a row holding NULL.
    if (row.profile) {
      exec(fmt::format("INSERT INTO desktop_connection_profile(connection,profile_id) VALUES({},{})", sql_text(row.id),
                       sql_text(row.profile)));
    }
  }
  void add_port(const std::string& connection, const std::string& capabilities = "READ_SHOP_CONTEXT") {
    exec(fmt::format("INSERT INTO desktop_dispatch_port(connection,capabilities) VALUES({},{})", sql_text(connection),
                     sql_text(capabilities)));
  }
  // A connection with a dispatch port: what a host leaves after the
  // session message and "dispatch_ready".
  void add_live_port(const ConnectionRow& row, const std::string& capabilities = "READ_SHOP_CONTEXT") {
    add_connection(row);
    add_port(row.id, capabilities);
  }
  void add_plugin_port(const std::string& connection, const std::string& profile, std::int64_t seen_ago) {
    exec(fmt::format("INSERT INTO desktop_plugin_query_port(connection,profile_id,last_seen) VALUES({},{},{})",
                     sql_text(connection), sql_text(profile), now() - seen_ago));
  }
  void add_task(const std::string& connection, const std::string& task_id, const std::string& payload,
                std::int64_t deadline_in = 30, const std::string& account = "acc") {
    // The deadline is added to now(), unlike the seen_ago offsets, so a negative deadline_in gives
    // a task already past its deadline. The attempt is fixed at 'a1'.
    exec(fmt::format(
        "INSERT INTO desktop_dispatch_task(connection,account_id,task_id,attempt_id,deadline,payload) "
        "VALUES({},{},{},'a1',{},{})",
        sql_text(connection), sql_text(account), sql_text(task_id), now() + deadline_in, sql_text(payload)));
  }
  // Back to empty dispatch and query tables, for table-driven cases.
  void reset_rows() {
    exec(
        "DELETE FROM desktop_dispatch_task; DELETE FROM desktop_dispatch_port; DELETE FROM desktop_dispatch_context;"
        "DELETE FROM desktop_connection; DELETE FROM desktop_plugin_query; DELETE FROM desktop_plugin_query_port");
  }
  // Both arguments go into the SQL unquoted, so where can be a full condition; the default 1 is
  // true for every row.
  std::int64_t count(const std::string& table, const std::string& where = "1") {
    return scalar(fmt::format("SELECT COUNT(*) FROM {} WHERE {}", table, where));
  }
  std::string task_column(const std::string& column, const std::string& connection) {
    // The cast lets numeric columns such as deadline be compared as text. Rows are picked by
    // connection alone, without an order.
    return text(fmt::format("SELECT CAST({} AS TEXT) FROM desktop_dispatch_task WHERE connection={}", column,
                            sql_text(connection)));
  }
};

// Holds the desktop lock, as the running desktop program does.
class RunningDesktopFixture : public DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    auto lock = desktop_core::acquire_desktop_lock(store_.path);
    // A failed assertion returns from SetUp here, so the empty optional is never dereferenced
    // below.
    ASSERT_TRUE(lock.has_value());
    lock_.emplace(std::move(*lock));
  }
  void stop_desktop() { lock_.reset(); }
  std::optional<desktop_core::DesktopLock> lock_;
};

}  // namespace dispatch_test
