#include "desktop_core/sales.hpp"

#include "desktop_core/dispatch.hpp"
#include "platform/clock.hpp"
#include "row_statements.hpp"

namespace desktop_core {
namespace {

std::optional<platform::CivilDate> parse_iso_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto digits = [&](std::size_t from, std::size_t count) -> std::optional<unsigned> {
    unsigned value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
  };
  const auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1) return std::nullopt;
  const platform::CivilDate date{static_cast<int>(*y), *m, *d};
  // A day past the month's end normalises to another date: not a real day.
  const auto days = platform::days_from_civil(date.year, date.month, date.day);
  if (platform::civil_from_days(days) != date) return std::nullopt;
  return date;
}

// A row of id, account_id, subject_id, shop_id, date, status, units.
Result<SalesTask> sales_task_from_row(const sql::Statement& row) {
  SalesTask task;
  auto id = row.column_int64(0);
  if (!id) return std::unexpected(id.error());
  task.id = *id;
  std::string* texts[] = {&task.account_id, &task.subject_id, &task.shop_id, &task.date, &task.status};
  for (int i = 0; i < 5; ++i) {
    auto t = row.column_text(i + 1);
    if (!t) return std::unexpected(t.error());
    *texts[i] = std::move(*t);
  }
  auto units = row.column_optional_int64(6);
  if (!units) return std::unexpected(units.error());
  task.units = *units;
  return task;
}

}  // namespace

json::Ordered sales_task_to_json(const SalesTask& task) {
  json::Ordered out = json::Ordered::object();
  out["id"] = task.id;
  out["accountId"] = task.account_id;
  out["subjectId"] = task.subject_id;
  out["shopId"] = task.shop_id;
  out["date"] = task.date;
  out["status"] = task.status;
  out["units"] = task.units ? json::Ordered(*task.units) : json::Ordered(nullptr);
  return out;
}

Result<void> check_sales_date(std::string_view date, std::int64_t now) {
  const auto parsed = parse_iso_date(date);
  if (!parsed) return std::unexpected(ErrorCode::InvalidSalesDate);
  const auto today = platform::civil_date_from_unix(now, platform::utc_plus_8_seconds);
  const auto back = platform::days_from_civil(today.year, today.month, today.day) -
                    platform::days_from_civil(parsed->year, parsed->month, parsed->day);
  if (back < 1 || back > 30) return std::unexpected(ErrorCode::InvalidSalesDate);
  return {};
}

Result<std::int64_t> create_sales_task(const StateStore& store, std::string_view account_id,
                                       std::string_view subject_id, std::string_view shop_id,
                                       std::string_view date) {
  // One clock reading serves the date window and the expiry alike.
  auto now = current_unix_seconds();
  if (!now) return std::unexpected(now.error());
  if (auto checked = check_sales_date(date, *now); !checked) return std::unexpected(checked.error());
  if (account_id.empty() || subject_id.empty() || shop_id.empty()) return std::unexpected(ErrorCode::SalesShopOffline);

  auto db = connect_state_database(store.path);
  if (!db) return std::unexpected(db.error());
  auto tx = sql::Transaction::begin(*db, sql::Transaction::Kind::Immediate);
  if (!tx) return std::unexpected(tx.error());

  auto live = db->prepare(
      "SELECT EXISTS(SELECT 1 FROM desktop_connection WHERE account_id=?1 AND subject_id=?2 "
      "AND shop_id=?3 AND last_seen BETWEEN ?4 AND ?5)");
  if (!live) return std::unexpected(live.error());
  if (auto b = live->bind_all(account_id, subject_id, shop_id, *now - 90, *now); !b) return std::unexpected(b.error());
  auto row = live->step();
  if (!row) return std::unexpected(row.error());
  auto exists = live->column_int64(0);
  if (!exists) return std::unexpected(exists.error());
  live->reset();
  if (*exists == 0) return std::unexpected(ErrorCode::SalesShopOffline);

  auto reuse = db->prepare(
      "SELECT id FROM sales_task WHERE account_id=?1 AND subject_id=?2 AND shop_id=?3 "
      "AND date=?4 AND expires_at>?5 AND status IN ('pending','running') ORDER BY id LIMIT 1");
  if (!reuse) return std::unexpected(reuse.error());
  if (auto b = reuse->bind_all(account_id, subject_id, shop_id, date, *now); !b) return std::unexpected(b.error());
  auto found = reuse->step();
  if (!found) return std::unexpected(found.error());
  std::int64_t id = 0;
  if (*found) {
    auto existing = reuse->column_int64(0);
    if (!existing) return std::unexpected(existing.error());
    id = *existing;
  } else {
    auto insert = db->prepare(
        "INSERT INTO sales_task(account_id, subject_id, shop_id, date, expires_at) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!insert) return std::unexpected(insert.error());
    if (auto b = insert->bind_all(account_id, subject_id, shop_id, date, *now + 600); !b) return std::unexpected(b.error());
    if (auto ran = insert->run(); !ran) return std::unexpected(ran.error());
    id = db->last_insert_rowid();
  }
  reuse->reset();
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  return id;
}

Result<std::vector<SalesTask>> list_sales_tasks(sql::Connection& db, std::int64_t now) {
  auto stmt = db.prepare(
      "SELECT task.id, task.account_id, task.subject_id, task.shop_id, task.date, "
      "CASE WHEN expires_at<=?1 AND status IN ('pending','running') THEN 'failed' ELSE status END, task.units "
      "FROM sales_task task "
      "WHERE task.account_id = (SELECT CASE WHEN COUNT(DISTINCT account_id) = 1 THEN MIN(account_id) END "
      "FROM desktop_connection WHERE account_id <> '' AND last_seen BETWEEN ?2 AND ?1) "
      "AND EXISTS (SELECT 1 FROM desktop_connection session "
      "WHERE session.account_id = task.account_id AND session.subject_id = task.subject_id "
      "AND session.shop_id = task.shop_id AND session.last_seen BETWEEN ?2 AND ?1) "
      "ORDER BY task.id DESC LIMIT 50");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(now, now - 90); !b) return std::unexpected(b.error());
  std::vector<SalesTask> tasks;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto task = sales_task_from_row(*stmt);
    if (!task) return std::unexpected(task.error());
    tasks.push_back(std::move(*task));
  }
  return tasks;
}

Result<std::optional<SalesTask>> claim_sales_task(const std::filesystem::path& state_path,
                                                  std::string_view connection_id) {
  auto now = current_unix_seconds();
  if (!now) return std::unexpected(now.error());
  auto db = connect_state_database(state_path);
  if (!db) return std::unexpected(db.error());
  auto stmt = rows::prepare_bound(
      *db,
      "UPDATE sales_task SET status='running', connection=?1 WHERE id=( SELECT t.id FROM sales_task t "
      "JOIN desktop_connection c ON t.account_id=c.account_id AND t.subject_id=c.subject_id AND t.shop_id=c.shop_id "
      "WHERE c.id=?1 AND c.last_seen BETWEEN ?2 AND ?3 AND t.expires_at>?3 AND t.status='pending' "
      "AND NOT EXISTS ( SELECT 1 FROM sales_task active WHERE active.connection=?1 AND active.status='running' "
      "AND active.expires_at>?3 ) ORDER BY t.id LIMIT 1 ) "
      "RETURNING id, account_id, subject_id, shop_id, date, status, units",
      connection_id, *now - connection_live_seconds, *now);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<SalesTask>{};
  auto task = sales_task_from_row(*stmt);
  if (!task) return std::unexpected(task.error());
  // The update is only done once its RETURNING rows are stepped to the end.
  if (auto rest = stmt->run(); !rest) return std::unexpected(rest.error());
  return std::optional<SalesTask>(std::move(*task));
}

Result<void> complete_sales_task(const std::filesystem::path& state_path, std::string_view connection_id,
                                 std::int64_t task_id, std::optional<std::int64_t> units) {
  auto now = current_unix_seconds();
  if (!now) return std::unexpected(now.error());
  if (units && (*units < 0 || *units > sales_units_max)) return std::unexpected(ErrorCode::StaleClaim);
  const std::string_view status = units ? "succeeded" : "failed";
  auto db = connect_state_database(state_path);
  if (!db) return std::unexpected(db.error());
  auto stmt = db->prepare(
      "UPDATE sales_task SET status=?3, units=?4 WHERE id=?1 AND connection=?2 AND status='running' "
      "AND expires_at>?5 AND EXISTS ( SELECT 1 FROM desktop_connection c WHERE c.id=?2 "
      "AND c.last_seen BETWEEN ?6 AND ?5 AND c.account_id=sales_task.account_id "
      "AND c.subject_id=sales_task.subject_id AND c.shop_id=sales_task.shop_id )");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(task_id, connection_id, status); !b) return std::unexpected(b.error());
  if (auto b = units ? stmt->bind(4, *units) : stmt->bind(4, std::nullopt); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind(5, *now); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind(6, *now - connection_live_seconds); !b) return std::unexpected(b.error());
  if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
  if (db->changes() != 1) return std::unexpected(ErrorCode::StaleClaim);
  return {};
}

}  // namespace desktop_core
