#include "desktop_core/browser_login.hpp"

#include <algorithm>

#include "desktop_core/profile_database.hpp"
#include "desktop_core/secret.hpp"
#include "desktop_core/state.hpp"
#include "desktop_core/uuid.hpp"
#include "platform/crypto.hpp"
#include "platform/secret.hpp"
#include "shopdesk/build_settings.hpp"

namespace desktop_core {
namespace {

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

std::unexpected<std::string> update_failed() { return std::unexpected(std::string(login_update_failed_text)); }
std::unexpected<std::string> expired() { return std::unexpected(std::string(login_expired_text)); }

platform::Sha256Digest digest_of(std::string_view text) noexcept {
  return platform::sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void wipe(std::string& text) noexcept { platform::secure_wipe(text.data(), text.capacity()); }

bool is_ascii_digits(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

LoginCredentials::~LoginCredentials() {
  wipe(account);
  wipe(password);
}

Result<void> create_browser_login_tables(sql::Connection& db) { return db.exec(tables_sql); }

std::expected<std::string, std::string> issue_login_ticket(sql::Connection& db, std::string_view owner_key,
                                                           std::string_view profile_id, std::int64_t expiry_bound) {
  if (!create_browser_login_tables(db)) return update_failed();
  auto transaction = sql::Transaction::begin(db, sql::Transaction::Kind::Immediate);
  if (!transaction) return update_failed();
  {
    auto purge = db.prepare("DELETE FROM browser_login_ticket WHERE expires_at <= unixepoch() OR profile_id=?1");
    if (!purge || !purge->bind_all(profile_id) || !purge->run()) return update_failed();
  }
  std::string ticket = new_uuid_v4_text();
  const platform::Sha256Digest digest = digest_of(ticket);
  {
    auto insert = db.prepare(
        "INSERT INTO browser_login_ticket(digest,profile_id,owner_key,expires_at) "
        "SELECT ?1,profile_id,owner_key,min(unixepoch()+120,?4) FROM browser_profile "
        "WHERE profile_id=?2 AND owner_key=?3 AND ?4>unixepoch()");
    if (!insert || !insert->bind_all(std::span<const std::uint8_t>(digest), profile_id, owner_key, expiry_bound) ||
        !insert->run()) {
      return update_failed();
    }
  }
  if (db.changes() != 1) return expired();  // the transaction rolls back, the old ticket stays
  if (!transaction->commit()) return update_failed();
  return ticket;
}

std::expected<void, std::string> schedule_login_prefill(sql::Connection& db, std::string_view owner_key,
                                                        std::string_view profile_id, std::int64_t expiry_bound) {
  if (!create_browser_login_tables(db)) return update_failed();
  const std::string request_id = new_uuid_v4_text();
  auto insert = db.prepare(
      "INSERT OR REPLACE INTO browser_prefill_request(profile_id,owner_key,request_id,ready_at,expires_at) "
      "SELECT profile_id,owner_key,?4,unixepoch()+3,min(unixepoch()+30,?3) FROM browser_profile "
      "WHERE profile_id=?1 AND owner_key=?2 AND ?3>unixepoch()+3");
  if (!insert || !insert->bind_all(profile_id, owner_key, expiry_bound, std::string_view(request_id)) ||
      !insert->run()) {
    return update_failed();
  }
  if (db.changes() != 1) return expired();
  return {};
}

std::expected<void, std::string> clear_browser_login_for_profile(sql::Connection& db, std::string_view profile_id) {
  if (!create_browser_login_tables(db)) return update_failed();
  for (const std::string_view sql : {"DELETE FROM browser_login_ticket WHERE profile_id=?1",
                                     "DELETE FROM browser_prefill_request WHERE profile_id=?1"}) {
    auto statement = db.prepare(sql);
    if (!statement || !statement->bind_all(profile_id) || !statement->run()) return update_failed();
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

std::optional<std::string> normalize_mobile_number(std::string_view text) {
  constexpr std::string_view country = "+86";
  if (text.size() == 14 && text.starts_with(country)) text.remove_prefix(country.size());
  if (text.size() != 11 || text.front() != '1' || !is_ascii_digits(text)) return std::nullopt;
  return std::string(text);
}

std::expected<LoginCredentials, LoginClaimFailure> redeem_login_ticket(sql::Connection& db,
                                                                       std::string_view ticket) {
  if (!is_hyphenated_uuid(ticket) || ticket[14] != '4') return std::unexpected(LoginClaimFailure::MalformedTicket);

  auto transaction = sql::Transaction::begin(db, sql::Transaction::Kind::Immediate);
  if (!transaction) return std::unexpected(LoginClaimFailure::Database);
  // Taken over the bytes as received: the same ticket in upper case is
  // another ticket.
  const platform::Sha256Digest digest = digest_of(ticket);
  const std::span<const std::uint8_t> digest_blob(digest);
  std::vector<std::uint8_t> account_blob, password_blob;
  {
    auto select = db.prepare(
        "SELECT p.account_blob,p.password_blob FROM browser_login_ticket t "
        "JOIN browser_profile p ON p.profile_id=t.profile_id AND p.owner_key=t.owner_key "
        "WHERE t.digest=?1 AND t.expires_at > unixepoch()");
    if (!select || !select->bind_all(digest_blob)) return std::unexpected(LoginClaimFailure::Database);
    auto row = select->step();
    if (!row) return std::unexpected(LoginClaimFailure::Database);
    if (!*row) return std::unexpected(LoginClaimFailure::TicketUnknown);
    auto account = select->column_blob(0);
    auto password = select->column_blob(1);
    if (!account || !password) return std::unexpected(LoginClaimFailure::TicketUnknown);
    account_blob = std::move(*account);
    password_blob = std::move(*password);
  }
  {
    auto remove = db.prepare("DELETE FROM browser_login_ticket WHERE digest=?1");
    if (!remove || !remove->bind_all(digest_blob) || !remove->run()) {
      return std::unexpected(LoginClaimFailure::Database);
    }
  }
  if (!transaction->commit()) return std::unexpected(LoginClaimFailure::Database);

  auto account = unprotect_with_dpapi(account_blob);
  if (!account) return std::unexpected(LoginClaimFailure::CredentialUnreadable);
  LoginCredentials credentials;
  credentials.account = std::move(*account);
  wipe(*account);
  auto password = unprotect_with_dpapi(password_blob);
  if (!password) return std::unexpected(LoginClaimFailure::CredentialUnreadable);
  credentials.password = std::move(*password);
  wipe(*password);
  return credentials;
}

std::expected<LoginCredentials, LoginClaimFailure> claim_browser_login(const std::filesystem::path& state_path,
                                                                       std::string_view ticket,
                                                                       std::string_view login_url) {
  if (login_url != shopdesk::build::seller_login_url) return std::unexpected(LoginClaimFailure::LoginUrlMismatch);
  if (!require_desktop_running(state_path)) return std::unexpected(LoginClaimFailure::DesktopNotRunning);
  auto db = open_existing_profile_database(state_path);
  if (!db) return std::unexpected(LoginClaimFailure::ProfileDatabaseUnavailable);
  return redeem_login_ticket(*db, ticket);
}

Result<bool> prefill_request_due(sql::Connection& db, std::string_view profile_id) {
  auto select = db.prepare(
      "SELECT EXISTS(SELECT 1 FROM browser_prefill_request "
      "WHERE profile_id=?1 AND ready_at<=unixepoch() AND expires_at>unixepoch())");
  if (!select) return std::unexpected(std::move(select.error()));
  if (auto bound = select->bind_all(profile_id); !bound) return std::unexpected(std::move(bound.error()));
  auto row = select->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return false;
  auto exists = select->column_int64(0);
  if (!exists) return std::unexpected(std::move(exists.error()));
  return *exists != 0;
}

Result<std::optional<ConsumedPrefill>> consume_prefill_request(sql::Connection& db, std::string_view profile_id) {
  auto remove = db.prepare(
      "DELETE FROM browser_prefill_request AS r "
      "WHERE profile_id=?1 AND ready_at<=unixepoch() AND expires_at>unixepoch() "
      "AND EXISTS ( SELECT 1 FROM browser_profile p WHERE p.profile_id=r.profile_id AND p.owner_key=r.owner_key) "
      "RETURNING request_id, "
      "(SELECT account_blob FROM browser_profile WHERE profile_id=?1), "
      "(SELECT password_blob FROM browser_profile WHERE profile_id=?1)");
  if (!remove) return std::unexpected(std::move(remove.error()));
  if (auto bound = remove->bind_all(profile_id); !bound) return std::unexpected(std::move(bound.error()));
  auto row = remove->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  auto request_id = remove->column_text(0);
  auto account = remove->column_blob(1);
  auto password = remove->column_blob(2);
  // The delete is complete only once the statement has run to its end.
  auto rest = remove->run();
  if (!request_id) return std::unexpected(std::move(request_id.error()));
  if (!account) return std::unexpected(std::move(account.error()));
  if (!password) return std::unexpected(std::move(password.error()));
  if (!rest) return std::unexpected(std::move(rest.error()));
  return ConsumedPrefill{std::move(*request_id), std::move(*account), std::move(*password)};
}

}  // namespace desktop_core
