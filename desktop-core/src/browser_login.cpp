// Log-in tickets and pre-fill requests in the profile database. The desktop
// side reports failures as the two user texts of browser_login.hpp (its
// callers show them as they are); the host side as LoginClaimFailure, which
// the host maps to its replies. Each change is one statement or a short
// immediate transaction, so a ticket is redeemed at most once.
#include "desktop_core/browser_login.hpp"

#include <algorithm>

#include "desktop_core/profile_database.hpp"
#include "desktop_core/secret.hpp"
#include "desktop_core/state.hpp"
#include "desktop_core/uuid.hpp"
#include "platform/crypto.hpp"
#include "platform/secret.hpp"
#include "desktop_core/try.hpp"
#include "row_statements.hpp"
#include "shopdesk/build_settings.hpp"

namespace desktop_core {
namespace {

// Only the SHA-256 digest of a ticket is stored, so the table never holds a text that could be
// redeemed. UNIQUE on profile_id allows one ticket per profile, and the primary key of the second
// table one pre-fill request per profile. Times are Unix seconds, compared with SQLite's
// unixepoch().
constexpr std::string_view tables_sql =
    "CREATE TABLE IF NOT EXISTS browser_login_ticket("
    "digest BLOB PRIMARY KEY, "
    "profile_id TEXT NOT NULL UNIQUE, "
    "owner_key TEXT NOT NULL, "
    "expires_at INTEGER NOT NULL); "
    "CREATE TABLE IF NOT EXISTS browser_prefill_request("
    "profile_id TEXT PRIMARY KEY, "
    "owner_key TEXT NOT NULL, "
    "request_id TEXT NOT NULL, "
    "ready_at INTEGER NOT NULL, "
    "expires_at INTEGER NOT NULL);";

using Blob = std::vector<std::uint8_t>;

std::unexpected<std::string> update_failed() { return std::unexpected(std::string(login_update_failed_text)); }
std::unexpected<std::string> expired() { return std::unexpected(std::string(login_expired_text)); }

// Issuing and redeeming must hash the same way, or no stored ticket would ever be found.
platform::Sha256Digest digest_of(std::string_view text) noexcept {
  return platform::sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// An empty text passes, so the caller checks the length as well.
bool is_ascii_digits(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Runs on every way out, so an account already decrypted is wiped even when the password then
// fails.
LoginCredentials::~LoginCredentials() {
  platform::secure_wipe(account);
  platform::secure_wipe(password);
}

// Repeatable through IF NOT EXISTS, so the functions that issue, schedule or clear call it first.
// Redeeming and the two pre-fill functions at the end do not, and rely on the tables being there.
Result<void> create_browser_login_tables(sql::Connection& db) { return db.exec(tables_sql); }

// The plain ticket exists only in the return value. It expires at the earlier of its own lifetime
// and expiry_bound: issued at 1000 with a bound of 1010, it is dead from 1010 on, however long the
// lifetime constant is.
std::expected<std::string, std::string> issue_login_ticket(sql::Connection& db, std::string_view owner_key,
                                                           std::string_view profile_id, std::int64_t expiry_bound) {
  if (!create_browser_login_tables(db)) return update_failed();
  auto transaction = sql::Transaction::begin(db, sql::Transaction::Kind::Immediate);
  if (!transaction) return update_failed();
  {
    // The profile's old ticket has to go first, or UNIQUE would refuse the new row. Expired
    // tickets of other profiles are swept out along the way.
    if (!rows::execute(db, "DELETE FROM browser_login_ticket WHERE expires_at <= unixepoch() OR profile_id=:profile",
                       {{":profile", profile_id}})) {
      return update_failed();
    }
  }
  std::string ticket = new_uuid_v4_text();
  const platform::Sha256Digest digest = digest_of(ticket);
  // Checking the owner and writing the ticket are one statement, so the row count is the answer: 1
  // when the profile belongs to owner_key and the bound lies ahead, 0 otherwise.
  const auto inserted = rows::execute(
      db,
      "INSERT INTO browser_login_ticket(digest,profile_id,owner_key,expires_at) "
      "SELECT :digest,profile_id,owner_key,min(unixepoch()+:ticket_seconds,:bound) FROM browser_profile "
      "WHERE profile_id=:profile AND owner_key=:owner AND :bound>unixepoch()",
      {{":digest", std::span<const std::uint8_t>(digest)},
       {":profile", profile_id},
       {":owner", owner_key},
       {":bound", expiry_bound},
       {":ticket_seconds", login_ticket_lifetime_seconds}});
  if (!inserted) return update_failed();
  if (*inserted != 1) return expired();  // the transaction rolls back, the old ticket stays
  if (!transaction->commit()) return update_failed();
  return ticket;
}

// A request is due from ready_at up to, but not including, expires_at. The bound must therefore
// lie beyond now plus the delay: if it were equal, both times would coincide and the request could
// never become due, so that case is answered as expired.
std::expected<void, std::string> schedule_login_prefill(sql::Connection& db, std::string_view owner_key,
                                                        std::string_view profile_id, std::int64_t expiry_bound) {
  if (!create_browser_login_tables(db)) return update_failed();
  const std::string request_id = new_uuid_v4_text();
  // REPLACE drops a pending request of the same profile and starts its delay again under a new
  // request_id. When the SELECT yields no row, the pending request stays as it was.
  const auto inserted = rows::execute(
      db,
      "INSERT OR REPLACE INTO browser_prefill_request(profile_id,owner_key,request_id,ready_at,expires_at) "
      "SELECT profile_id,owner_key,:request,unixepoch()+:delay,min(unixepoch()+:prefill_seconds,:bound) "
      "FROM browser_profile WHERE profile_id=:profile AND owner_key=:owner AND :bound>unixepoch()+:delay",
      {{":profile", profile_id},
       {":owner", owner_key},
       {":bound", expiry_bound},
       {":request", request_id},
       {":delay", prefill_delay_seconds},
       {":prefill_seconds", prefill_lifetime_seconds}});
  if (!inserted) return update_failed();
  if (*inserted != 1) return expired();
  return {};
}

// Opens no transaction of its own, so it can run inside the caller's. Having nothing to delete is
// a success.
std::expected<void, std::string> clear_browser_login_for_profile(sql::Connection& db, std::string_view profile_id) {
  if (!create_browser_login_tables(db)) return update_failed();
  for (const std::string_view sql : {"DELETE FROM browser_login_ticket WHERE profile_id=:profile",
                                     "DELETE FROM browser_prefill_request WHERE profile_id=:profile"}) {
    if (!rows::execute(db, sql, {{":profile", profile_id}})) return update_failed();
  }
  return {};
}

std::expected<void, std::string> clear_browser_logins(sql::Connection& db) {
  if (!create_browser_login_tables(db) ||
      !db.exec("DELETE FROM browser_login_ticket; DELETE FROM browser_prefill_request;")) {
    return update_failed();
  }
  return {};
}

// "+8613800000000" and "13800000000" both give "13800000000"; "8613800000000" without the plus
// sign is refused for its length. Nothing is trimmed, so a space anywhere also refuses the text.
std::optional<std::string> normalize_mobile_number(std::string_view text) {
  constexpr std::string_view country = "+86";
  if (text.size() == 14 && text.starts_with(country)) text.remove_prefix(country.size());
  // The length is tested first because front() on an empty view is undefined.
  if (text.size() != 11 || text.front() != '1' || !is_ascii_digits(text)) return std::nullopt;
  return std::string(text);
}

// The ticket is spent before anything is decrypted. After CredentialUnreadable it is gone and a
// new one has to be issued, whereas the failures before the commit leave it in place.
std::expected<LoginCredentials, LoginClaimFailure> redeem_login_ticket(sql::Connection& db,
                                                                       std::string_view ticket) {
  // Index 14 is the version digit, right after the second hyphen. The shape check must come first,
  // as it guarantees that the index exists.
  if (!is_hyphenated_uuid(ticket) || ticket[14] != '4') return std::unexpected(LoginClaimFailure::MalformedTicket);

  // Taking the write lock before the read makes two claims of one ticket queue up: the second
  // finds the row deleted and gets TicketUnknown.
  auto transaction = sql::Transaction::begin(db, sql::Transaction::Kind::Immediate);
  if (!transaction) return std::unexpected(LoginClaimFailure::Database);
  // Taken over the bytes as received: the same ticket in upper case is
  // another ticket.
  const platform::Sha256Digest digest = digest_of(ticket);
  const std::span<const std::uint8_t> digest_blob(digest);
  std::vector<std::uint8_t> account_blob, password_blob;
  {
    // The join compares owner_key too, so a ticket dies when its profile changes owner. The
    // enclosing block finishes this statement before the delete and the commit.
    auto select = rows::prepare_bound(db,
                                      "SELECT p.account_blob,p.password_blob FROM browser_login_ticket t "
                                      "JOIN browser_profile p ON p.profile_id=t.profile_id AND p.owner_key=t.owner_key "
                                      "WHERE t.digest=:digest AND t.expires_at > unixepoch()",
                                      {{":digest", digest_blob}});
    if (!select) return std::unexpected(LoginClaimFailure::Database);
    auto more = select->step();
    if (!more) return std::unexpected(LoginClaimFailure::Database);
    if (!*more) return std::unexpected(LoginClaimFailure::TicketUnknown);
    // A profile whose blobs are not blobs holds no usable log-in.
    auto row = select->row<Blob, Blob>();
    if (!row) return std::unexpected(LoginClaimFailure::TicketUnknown);
    std::tie(account_blob, password_blob) = std::move(*row);
  }
  if (!rows::execute(db, "DELETE FROM browser_login_ticket WHERE digest=:digest", {{":digest", digest_blob}})) {
    return std::unexpected(LoginClaimFailure::Database);
  }
  // Decryption waits until here, so the write lock is not held during it.
  if (!transaction->commit()) return std::unexpected(LoginClaimFailure::Database);

  auto account = unprotect_with_dpapi(account_blob);
  if (!account) return std::unexpected(LoginClaimFailure::CredentialUnreadable);
  LoginCredentials credentials;
  credentials.account = std::move(*account);
  // Moving a short string can leave its characters behind in the source, hence the wipe after the
  // move.
  platform::secure_wipe(*account);
  auto password = unprotect_with_dpapi(password_blob);
  if (!password) return std::unexpected(LoginClaimFailure::CredentialUnreadable);
  credentials.password = std::move(*password);
  platform::secure_wipe(*password);
  return credentials;
}

// The checks before the redemption do not touch the ticket, so it can be presented again after any
// of them fails. The address is compared character by character: a trailing slash alone is a
// mismatch.
std::expected<LoginCredentials, LoginClaimFailure> claim_browser_login(const std::filesystem::path& state_path,
                                                                       std::string_view ticket,
                                                                       std::string_view login_url) {
  if (login_url != shopdesk::build::seller_login_url) return std::unexpected(LoginClaimFailure::LoginUrlMismatch);
  if (!require_desktop_running(state_path)) return std::unexpected(LoginClaimFailure::DesktopNotRunning);
  auto db = open_existing_profile_database(state_path);
  if (!db) return std::unexpected(LoginClaimFailure::ProfileDatabaseUnavailable);
  return redeem_login_ticket(*db, ticket);
}

// Only looks, and does not compare the owner, so a true here can still be followed by an empty
// result from consume_prefill_request. With ready_at 100 and expires_at 130, it is true at 100 and
// at 129, but not at 130.
Result<bool> prefill_request_due(sql::Connection& db, std::string_view profile_id) {
  return rows::select_flag(db,
                           "SELECT EXISTS(SELECT 1 FROM browser_prefill_request "
                           "WHERE profile_id=:profile AND ready_at<=unixepoch() AND expires_at>unixepoch())",
                           {{":profile", profile_id}});
}

// Deleting and reading are one statement, so two callers cannot both receive the same request.
// Empty means not yet due, expired, absent or owned by another key. The blobs are handed on still
// protected.
Result<std::optional<ConsumedPrefill>> consume_prefill_request(sql::Connection& db, std::string_view profile_id) {
  ZARN_TRY(remove, rows::prepare_bound(
                       db,
                       "DELETE FROM browser_prefill_request AS r "
                       "WHERE profile_id=:profile AND ready_at<=unixepoch() AND expires_at>unixepoch() "
                       "AND EXISTS ( SELECT 1 FROM browser_profile p WHERE p.profile_id=r.profile_id "
                       "AND p.owner_key=r.owner_key) "
                       "RETURNING request_id, "
                       "(SELECT account_blob FROM browser_profile WHERE profile_id=:profile), "
                       "(SELECT password_blob FROM browser_profile WHERE profile_id=:profile)",
                       {{":profile", profile_id}}));
  ZARN_TRY(more, remove.step());
  if (!more) return std::nullopt;
  // The columns are read before run() steps on, since they belong to the current row. An
  // unreadable row is reported only after the delete has finished, so the request is used up even
  // then.
  auto row = remove.row<std::string, Blob, Blob>();
  // The delete is complete only once the statement has run to its end.
  ZARN_TRY_VOID(remove.run());
  if (!row) return std::unexpected(std::move(row).error());
  auto& [request_id, account, password] = *row;
  return ConsumedPrefill{std::move(request_id), std::move(account), std::move(password)};
}

}  // namespace desktop_core
