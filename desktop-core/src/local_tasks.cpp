/*
 * Hands a subject's queued tasks to one runner at a time, using a lease kept in the task row. A
 * claim sets the row to running, raises its attempt number and sets the end of the lease.
 * Completion must name the same task and attempt, so a runner whose task was claimed again no
 * longer matches. Both steps run in an immediate transaction that also stamps the subject's
 * last_seen.
 */
#include "desktop_core/local_tasks.hpp"

#include "desktop_core/try.hpp"
#include "row_statements.hpp"

namespace desktop_core {
namespace {

// The row count doubles as the existence check: an unknown subject updates nothing and becomes
// InvalidSubject.
Result<void> mark_seen(sql::Connection& db, std::string_view subject_id, std::int64_t now) {
  ZARN_TRY(changed, rows::execute(db, "UPDATE subject SET last_seen = :now WHERE id = :subject",
                                  {{":subject", subject_id}, {":now", now}}));
  if (changed == 0) return std::unexpected(ErrorCode::InvalidSubject);
  return {};
}

}  // namespace

std::string_view outcome_text(LocalTaskOutcome outcome) noexcept {
  return outcome == LocalTaskOutcome::Succeeded ? "succeeded" : "failed";
}

Result<void> touch_subject(const std::filesystem::path& state_path, std::string_view subject_id) {
  ZARN_TRY(opened, rows::connect_then_now(state_path));
  return mark_seen(opened.db, subject_id, opened.now);
}

Result<std::optional<LocalTask>> claim_task(const std::filesystem::path& state_path, std::string_view subject_id) {
  ZARN_TRY(opened, rows::now_then_connect(state_path));
  auto& [now, db] = opened;
  ZARN_TRY(tx, sql::Transaction::begin(db, sql::Transaction::Kind::Immediate));
  // Runs before the claim, so an unknown subject ends the call while the task table is still
  // untouched.
  ZARN_TRY_VOID(mark_seen(db, subject_id, now));

  // The lowest claimable id wins. At now = 1000 a running task with lease_until 1000 has expired
  // and is claimed again with attempt 1 becoming 2, while one with 1001 blocks every task of the
  // subject.
  ZARN_TRY(stmt, rows::prepare_bound(
                     db,
                     "UPDATE task SET status = 'running', attempt = attempt + 1, lease_until = :lease_until "
                     "WHERE id = ( SELECT id FROM task WHERE subject_id = :subject "
                     "AND (status = 'pending' OR (status = 'running' AND lease_until <= :now)) "
                     "AND NOT EXISTS ( SELECT 1 FROM task active WHERE active.subject_id = :subject "
                     "AND active.status = 'running' AND active.lease_until > :now ) ORDER BY id LIMIT 1 ) "
                     "RETURNING id, subject_id, shop_id, status, attempt, created_at",
                     {{":subject", subject_id}, {":lease_until", now + local_task_lease_seconds}, {":now", now}}));
  ZARN_TRY(row, (stmt.next_row<std::int64_t, std::string, std::string, std::string, std::int64_t, std::int64_t>()));
  std::optional<LocalTask> claimed;
  if (row) {
    auto& [id, subject, shop, status, attempt, created] = *row;
    claimed = LocalTask{id, std::move(subject), std::move(shop), std::move(status), attempt, created};
    // RETURNING rows must be stepped to the end before the commit.
    ZARN_TRY_VOID(stmt.run());
  }
  // Reached without a claimed task too, so the last_seen stamp is kept.
  ZARN_TRY_VOID(tx.commit());
  return claimed;
}

Result<void> complete_task(const std::filesystem::path& state_path, std::string_view subject_id,
                           std::int64_t task_id, std::int64_t attempt, LocalTaskOutcome outcome) {
  ZARN_TRY(opened, rows::now_then_connect(state_path));
  auto& [now, db] = opened;
  ZARN_TRY(tx, sql::Transaction::begin(db, sql::Transaction::Kind::Immediate));
  // Repeating the same outcome for the same attempt succeeds even after the lease. The opposite
  // outcome gets StaleClaim, because the row is no longer running.
  ZARN_TRY(changed, rows::execute(db,
                                  "UPDATE task SET status = :outcome, lease_until = NULL WHERE id = :task "
                                  "AND subject_id = :subject AND attempt = :attempt "
                                  "AND ((status = 'running' AND lease_until > :now) OR status = :outcome)",
                                  {{":task", task_id},
                                   {":subject", subject_id},
                                   {":attempt", attempt},
                                   {":outcome", outcome_text(outcome)},
                                   {":now", now}}));
  if (changed == 0) return std::unexpected(ErrorCode::StaleClaim);
  ZARN_TRY_VOID(mark_seen(db, subject_id, now));
  return tx.commit();
}

}  // namespace desktop_core
