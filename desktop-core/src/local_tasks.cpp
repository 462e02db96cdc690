#include "desktop_core/local_tasks.hpp"

namespace desktop_core {
namespace {

Result<void> mark_seen(sql::Connection& db, std::string_view subject_id, std::int64_t now) {
  auto stmt = db.prepare("UPDATE subject SET last_seen = ?2 WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(subject_id, now); !b) return b;
  if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
  if (db.changes() == 0) return std::unexpected(ErrorCode::InvalidSubject);
  return {};
}

}  // namespace

std::string_view outcome_text(LocalTaskOutcome outcome) noexcept {
  return outcome == LocalTaskOutcome::Succeeded ? "succeeded" : "failed";
}

Result<void> touch_subject(const std::filesystem::path& state_path, std::string_view subject_id) {
  auto db = connect_state_database(state_path);
  if (!db) return std::unexpected(db.error());
  auto now = current_unix_seconds();
  if (!now) return std::unexpected(now.error());
  return mark_seen(*db, subject_id, *now);
}

Result<std::optional<LocalTask>> claim_task(const std::filesystem::path& state_path, std::string_view subject_id) {
  auto now = current_unix_seconds();
  if (!now) return std::unexpected(now.error());
  auto db = connect_state_database(state_path);
  if (!db) return std::unexpected(db.error());
  auto tx = sql::Transaction::begin(*db, sql::Transaction::Kind::Immediate);
  if (!tx) return std::unexpected(tx.error());
  if (auto seen = mark_seen(*db, subject_id, *now); !seen) return std::unexpected(seen.error());

  auto stmt = db->prepare(
      "UPDATE task SET status = 'running', attempt = attempt + 1, lease_until = ?2 WHERE id = ( "
      "SELECT id FROM task WHERE subject_id = ?1 AND (status = 'pending' OR (status = 'running' AND lease_until <= ?3)) "
      "AND NOT EXISTS ( SELECT 1 FROM task active WHERE active.subject_id = ?1 AND active.status = 'running' "
      "AND active.lease_until > ?3 ) ORDER BY id LIMIT 1 ) "
      "RETURNING id, subject_id, shop_id, status, attempt, created_at");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(subject_id, *now + local_task_lease_seconds, *now); !b) return std::unexpected(b.error());

  std::optional<LocalTask> claimed;
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (*row) {
    auto id = stmt->column_int64(0);
    auto subject = stmt->column_text(1);
    auto shop = stmt->column_text(2);
    auto status = stmt->column_text(3);
    auto attempt = stmt->column_int64(4);
    auto created = stmt->column_int64(5);
    if (!id) return std::unexpected(id.error());
    if (!subject) return std::unexpected(subject.error());
    if (!shop) return std::unexpected(shop.error());
    if (!status) return std::unexpected(status.error());
    if (!attempt) return std::unexpected(attempt.error());
    if (!created) return std::unexpected(created.error());
    claimed = LocalTask{*id, std::move(*subject), std::move(*shop), std::move(*status), *attempt, *created};
  }
  // RETURNING rows must be stepped to the end before the commit.
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  stmt->reset();
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  return claimed;
}

Result<void> complete_task(const std::filesystem::path& state_path, std::string_view subject_id,
                           std::int64_t task_id, std::int64_t attempt, LocalTaskOutcome outcome) {
  auto now = current_unix_seconds();
  if (!now) return std::unexpected(now.error());
  auto db = connect_state_database(state_path);
  if (!db) return std::unexpected(db.error());
  auto tx = sql::Transaction::begin(*db, sql::Transaction::Kind::Immediate);
  if (!tx) return std::unexpected(tx.error());

  auto stmt = db->prepare(
      "UPDATE task SET status = ?4, lease_until = NULL WHERE id = ?1 AND subject_id = ?2 AND attempt = ?3 "
      "AND ((status = 'running' AND lease_until > ?5) OR status = ?4)");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(task_id, subject_id, attempt, outcome_text(outcome), *now); !b) {
    return std::unexpected(b.error());
  }
  if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
  if (db->changes() == 0) return std::unexpected(ErrorCode::StaleClaim);
  if (auto seen = mark_seen(*db, subject_id, *now); !seen) return seen;
  return tx->commit();
}

}  // namespace desktop_core
