// Sales-count tasks: the desktop queues one per shop and day, a host whose
// connection shows that shop claims and answers it. Every change is one
// statement or a short immediate transaction whose conditions make a lost
// race a StaleClaim.
#include "desktop_core/sales.hpp"

#include "desktop_core/dispatch.hpp"
#include "platform/clock.hpp"
#include "desktop_core/try.hpp"
#include "row_statements.hpp"

namespace desktop_core {
namespace {

// Accepts only the strict YYYY-MM-DD form of a real calendar day. "2024-2-03" fails on its length,
// and signs or spaces fail in the digit check.
std::optional<platform::CivilDate> parse_iso_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // Reads a fixed run of digits. The length check above keeps the indexes in range, and at most
  // four digits are read, so the value cannot overflow.
  auto digits = [&](std::size_t from, std::size_t count) -> std::optional<unsigned> {
    unsigned value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
  };
  const auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  // The month is bounded here before it reaches the calendar functions. The day gets only a lower
  // bound, since the round trip below catches one that is too high for its month.
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1) return std::nullopt;
  const platform::CivilDate date{static_cast<int>(*y), *m, *d};
  // A day past the month's end normalises to another date: not a real day.
  const auto days = platform::days_from_civil(date.year, date.month, date.day);
  // 2023-02-30, for example, comes back as 2 March 2023, differs from the input and is refused.
  if (platform::civil_from_days(days) != date) return std::nullopt;
  return date;
}

using SalesRow =
    std::tuple<std::int64_t, std::string, std::string, std::string, std::string, std::string, std::optional<std::int64_t>>;

// A row of id, account_id, subject_id, shop_id, date, status, units.
SalesTask sales_task_of(SalesRow row) {
  // The names follow the column order. Five neighbouring columns are all strings, so swapping two
  // of them here or in a query would still compile and put values in the wrong fields.
  auto& [id, account, subject, shop, date, status, units] = row;
  return SalesTask{id, std::move(account), std::move(subject), std::move(shop), std::move(date), std::move(status),
                   units};
}

// Shared by the list and the claim, so both statements must yield the seven columns in the order
// of SalesRow. An empty optional means there are no more rows, and a database failure stays an
// error.
Result<std::optional<SalesTask>> next_sales_task(sql::Statement& stmt) {
  ZARN_TRY(row, (stmt.next_row<std::int64_t, std::string, std::string, std::string, std::string, std::string,
                               std::optional<std::int64_t>>()));
  if (!row) return std::optional<SalesTask>{};
  return std::optional<SalesTask>(sales_task_of(std::move(*row)));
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
  // The key is present in either case: a task without a count shows null, which keeps it apart
  // from a count of 0.
  out["units"] = task.units ? json::Ordered(*task.units) : json::Ordered(nullptr);
  return out;
}

// Accepts whole days before today, from yesterday back to sales_date_window_days ago, both
// included. A malformed date and one outside the window give the same error.
Result<void> check_sales_date(std::string_view date, std::int64_t now) {
  const auto parsed = parse_iso_date(date);
  if (!parsed) return std::unexpected(ErrorCode::InvalidSalesDate);
  // Today is the day at UTC+8, not the machine's local day. At 17:00 UTC on 1 May it is already 2
  // May there, so 1 May counts as yesterday and is accepted.
  const auto today = platform::civil_date_from_unix(now, platform::utc_plus_8_seconds);
  const auto back = platform::days_from_civil(today.year, today.month, today.day) -
                    platform::days_from_civil(parsed->year, parsed->month, parsed->day);
  // Today gives 0 and a future date a negative number, so both fall below 1.
  if (back < 1 || back > sales_date_window_days) return std::unexpected(ErrorCode::InvalidSalesDate);
  return {};
}

// Returns the id of the shop's open task for that day when there is one, and queues a new task
// otherwise. Repeating the call while a task is open therefore does not queue a second one.
Result<std::int64_t> create_sales_task(const StateStore& store, std::string_view account_id,
                                       std::string_view subject_id, std::string_view shop_id,
                                       std::string_view date) {
  // One clock reading serves the date window and the expiry alike.
  ZARN_TRY(now, current_unix_seconds());
  ZARN_TRY_VOID(check_sales_date(date, now));
  if (account_id.empty() || subject_id.empty() || shop_id.empty()) return std::unexpected(ErrorCode::SalesShopOffline);

  ZARN_TRY(db, connect_state_database(store.path));
  // Immediate takes the write lock before the lookups. Otherwise two callers could both find no
  // open task and each insert one.
  ZARN_TRY(tx, sql::Transaction::begin(db, sql::Transaction::Kind::Immediate));
  // One live connection must show exactly this account, subject and shop. Without one the task is
  // refused, not queued for later.
  ZARN_TRY(live, rows::select_flag(db,
                                   "SELECT EXISTS(SELECT 1 FROM desktop_connection WHERE account_id=:account "
                                   "AND subject_id=:subject AND shop_id=:shop "
                                   "AND last_seen BETWEEN :live_since AND :now)",
                                   {{":account", account_id},
                                    {":subject", subject_id},
                                    {":shop", shop_id},
                                    {":live_since", now - connection_live_seconds},
                                    {":now", now}}));
  if (!live) return std::unexpected(ErrorCode::SalesShopOffline);

  // Only an unexpired pending or running task is reused. A finished or expired one does not stand
  // in the way of a new task for the same day.
  ZARN_TRY(existing, rows::select_value<std::int64_t>(
                         db,
                         "SELECT id FROM sales_task WHERE account_id=:account AND subject_id=:subject "
                         "AND shop_id=:shop AND date=:date AND expires_at>:now "
                         "AND status IN ('pending','running') ORDER BY id LIMIT 1",
                         {{":account", account_id}, {":subject", subject_id}, {":shop", shop_id}, {":date", date},
                          {":now", now}}));
  std::int64_t id = 0;
  if (existing) {
    id = *existing;
  } else {
    ZARN_TRY_VOID(rows::execute(db,
                                "INSERT INTO sales_task(account_id, subject_id, shop_id, date, expires_at) "
                                "VALUES (:account, :subject, :shop, :date, :expires)",
                                {{":account", account_id},
                                 {":subject", subject_id},
                                 {":shop", shop_id},
                                 {":date", date},
                                 {":expires", now + sales_task_lifetime_seconds}}));
    // The rowid belongs to this connection's latest insert, so it must be read before the
    // connection inserts anything else.
    id = db.last_insert_rowid();
  }
  ZARN_TRY_VOID(tx.commit());
  return id;
}

// Shows tasks only while the live connections name exactly one non-empty account. With none or
// with two, the CASE has no ELSE and gives NULL, which equals no account_id, so the list is empty.
// Each task must also have a live connection showing its own subject and shop.
Result<std::vector<SalesTask>> list_sales_tasks(sql::Connection& db, std::int64_t now) {
  // An open task past its expiry is reported as 'failed' by the query alone; the stored status
  // stays as it was. Descending ids make the limit keep the newest tasks.
  ZARN_TRY(stmt, rows::prepare_bound(
                     db,
                     "SELECT task.id, task.account_id, task.subject_id, task.shop_id, task.date, "
                     "CASE WHEN expires_at<=:now AND status IN ('pending','running') THEN 'failed' ELSE status END, "
                     "task.units FROM sales_task task "
                     "WHERE task.account_id = (SELECT CASE WHEN COUNT(DISTINCT account_id) = 1 "
                     "THEN MIN(account_id) END FROM desktop_connection WHERE account_id <> '' "
                     "AND last_seen BETWEEN :live_since AND :now) "
                     "AND EXISTS (SELECT 1 FROM desktop_connection session "
                     "WHERE session.account_id = task.account_id AND session.subject_id = task.subject_id "
                     "AND session.shop_id = task.shop_id AND session.last_seen BETWEEN :live_since AND :now) "
                     "ORDER BY task.id DESC LIMIT :limit",
                     {{":now", now}, {":live_since", now - connection_live_seconds}, {":limit", sales_list_limit}}));
  std::vector<SalesTask> tasks;
  for (;;) {
    ZARN_TRY(task, next_sales_task(stmt));
    if (!task) return tasks;
    tasks.push_back(std::move(*task));
  }
}

// Choosing and marking the task happen in one UPDATE, so two hosts cannot claim the same one. An
// empty optional means there was nothing to claim and is not an error.
Result<std::optional<SalesTask>> claim_sales_task(const std::filesystem::path& state_path,
                                                  std::string_view connection_id) {
  ZARN_TRY(opened, rows::now_then_connect(state_path));
  auto& [now, db] = opened;
  // The inner query picks the oldest pending task for the shop this connection shows. NOT EXISTS
  // holds a connection to one running task at a time, but a running task that has expired no
  // longer blocks it. When nothing qualifies, the subquery is NULL and no row is updated.
  ZARN_TRY(stmt, rows::prepare_bound(
                     db,
                     "UPDATE sales_task SET status='running', connection=:connection WHERE id=( SELECT t.id "
                     "FROM sales_task t JOIN desktop_connection c ON t.account_id=c.account_id "
                     "AND t.subject_id=c.subject_id AND t.shop_id=c.shop_id "
                     "WHERE c.id=:connection AND c.last_seen BETWEEN :live_since AND :now AND t.expires_at>:now "
                     "AND t.status='pending' AND NOT EXISTS ( SELECT 1 FROM sales_task active "
                     "WHERE active.connection=:connection AND active.status='running' "
                     "AND active.expires_at>:now ) ORDER BY t.id LIMIT 1 ) "
                     "RETURNING id, account_id, subject_id, shop_id, date, status, units",
                     {{":connection", connection_id}, {":live_since", now - connection_live_seconds}, {":now", now}}));
  // RETURNING gives the values after the update, so the status read here is already 'running'.
  ZARN_TRY(task, next_sales_task(stmt));
  // The update is only done once its RETURNING rows are stepped to the end.
  if (task) ZARN_TRY_VOID(stmt.run());
  return std::move(task);
}

// A present count, 0 included, ends the task as succeeded; an absent one ends it as failed with
// NULL units.
Result<void> complete_sales_task(const std::filesystem::path& state_path, std::string_view connection_id,
                                 std::int64_t task_id, std::optional<std::int64_t> units) {
  ZARN_TRY(now, current_unix_seconds());
  // Both 0 and sales_units_max are valid counts. A value outside them is refused before the
  // database is opened, and the task keeps its status.
  if (units && (*units < 0 || *units > sales_units_max)) return std::unexpected(ErrorCode::StaleClaim);
  const std::string_view status = units ? "succeeded" : "failed";
  ZARN_TRY(db, connect_state_database(state_path));
  // The conditions let only the connection that claimed the task answer it, before expiry and
  // while it is live and still shows the same shop. A second answer finds the status no longer
  // 'running' and changes nothing.
  ZARN_TRY(changed, rows::execute(db,
                                  "UPDATE sales_task SET status=:status, units=:units WHERE id=:task "
                                  "AND connection=:connection AND status='running' AND expires_at>:now "
                                  "AND EXISTS ( SELECT 1 FROM desktop_connection c WHERE c.id=:connection "
                                  "AND c.last_seen BETWEEN :live_since AND :now "
                                  "AND c.account_id=sales_task.account_id "
                                  "AND c.subject_id=sales_task.subject_id AND c.shop_id=sales_task.shop_id )",
                                  {{":task", task_id},
                                   {":connection", connection_id},
                                   {":status", status},
                                   {":units", units},
                                   {":now", now},
                                   {":live_since", now - connection_live_seconds}}));
  // Zero changed rows covers every failed condition alike, so the caller does not learn which one
  // it was.
  if (changed != 1) return std::unexpected(ErrorCode::StaleClaim);
  return {};
}

}  // namespace desktop_core
