// Browser log-in tickets and pre-fill requests, as the desktop program
// issues them on the profile database.

#include <sqlite3.h>

#include "command.hpp"
#include "desktop_core/browser_login.hpp"
#include "desktop_core/profile_database.hpp"

namespace driver {
namespace {

using desktop_core::json::Ordered;

// The desktop program opens (and creates) the profile database itself.
Expected<desktop_core::sql::Connection> open_profiles() {
  ZARN_TRY(store, open_store());
  auto db = desktop_core::sql::Connection::open(desktop_core::profile_database_path(store.path),
                                                SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                                desktop_core::profile_database_busy_timeout_ms);
  if (!db) return std::unexpected(db.error());
  return std::move(*db);
}

Outcome issue_ticket(Args args) {
  ZARN_TRY(bound, to_int64(args[2]));
  ZARN_TRY(db, open_profiles());
  ZARN_TRY(ticket, desktop_core::issue_login_ticket(db, args[0], args[1], bound));
  return Ordered(ticket);
}

Outcome schedule_prefill(Args args) {
  ZARN_TRY(bound, to_int64(args[2]));
  ZARN_TRY(db, open_profiles());
  if (auto scheduled = desktop_core::schedule_login_prefill(db, args[0], args[1], bound); !scheduled) {
    return std::unexpected(scheduled.error());
  }
  return Ordered(nullptr);
}

const Registrar login_commands{
    {"issue-ticket", "OWNER PROFILE EXPIRY_BOUND", 3, 3, issue_ticket},
    {"schedule-prefill", "OWNER PROFILE EXPIRY_BOUND", 3, 3, schedule_prefill},
};

}  // namespace
}  // namespace driver
