// One-time browser log-in tickets and pre-fill requests, kept in the profile
// database. The desktop program issues them; hosts redeem and consume them.
// Only a ticket's SHA-256 digest is stored; the ticket text goes to the
// caller once and nowhere else.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_core/error.hpp"
#include "desktop_core/sqlite.hpp"

namespace desktop_core {

inline constexpr std::string_view login_update_failed_text = "无法更新本机店铺登录请求。";
inline constexpr std::string_view login_expired_text = "本次店铺登录已失效，请从客户端重新打开。";

inline constexpr std::int64_t login_ticket_lifetime_seconds = 120;
inline constexpr std::int64_t prefill_delay_seconds = 3;
inline constexpr std::int64_t prefill_lifetime_seconds = 30;

// Creates both tables when missing.
Result<void> create_browser_login_tables(sql::Connection& db);

// Desktop side. Errors are one of the two texts above.
std::expected<std::string, std::string> issue_login_ticket(sql::Connection& db, std::string_view owner_key,
                                                           std::string_view profile_id, std::int64_t expiry_bound);
std::expected<void, std::string> schedule_login_prefill(sql::Connection& db, std::string_view owner_key,
                                                        std::string_view profile_id, std::int64_t expiry_bound);
std::expected<void, std::string> clear_browser_login_for_profile(sql::Connection& db, std::string_view profile_id);
std::expected<void, std::string> clear_browser_logins(sql::Connection& db);

// "1" and ten ASCII digits, or "+86" and such a number; the 11 digits.
std::optional<std::string> normalize_mobile_number(std::string_view text);

// The seller account and password of a profile, in clear. Wiped when dropped.
struct LoginCredentials {
  std::string account;
  std::string password;
  LoginCredentials() = default;
  LoginCredentials(std::string account_text, std::string password_text) noexcept
      : account(std::move(account_text)), password(std::move(password_text)) {}
  LoginCredentials(LoginCredentials&&) noexcept = default;
  LoginCredentials& operator=(LoginCredentials&&) = delete;
  LoginCredentials(const LoginCredentials&) = delete;
  LoginCredentials& operator=(const LoginCredentials&) = delete;
  ~LoginCredentials();
};

// Why a claim got nothing. None of these leaves the host: every one is
// answered with the same refusal.
enum class LoginClaimFailure {
  LoginUrlMismatch,
  DesktopNotRunning,
  ProfileDatabaseUnavailable,
  MalformedTicket,   // refused before the database is touched
  TicketUnknown,     // no live ticket for this digest and owner
  Database,
  CredentialUnreadable,  // decryption failed; the ticket is gone already
};

// Host side. The ticket must be a hyphenated version-4 UUID text; it is
// looked up by the SHA-256 of its bytes as received and deleted on success.
std::expected<LoginCredentials, LoginClaimFailure> redeem_login_ticket(sql::Connection& db, std::string_view ticket);
// The log-in URL must be the seller-centre log-in address; the desktop
// program must be running; the profile database must exist.
std::expected<LoginCredentials, LoginClaimFailure> claim_browser_login(const std::filesystem::path& state_path,
                                                                       std::string_view ticket,
                                                                       std::string_view login_url);

// Pre-fill rows as the host's registered session reads them.
struct ConsumedPrefill {
  std::string request_id;
  std::vector<std::uint8_t> account_blob;
  std::vector<std::uint8_t> password_blob;
};
// Whether a request of the profile is due now (a cheap early test only).
Result<bool> prefill_request_due(sql::Connection& db, std::string_view profile_id);
// Deletes the due request of the profile, if its owner still matches, and
// returns it with the profile's credential blobs.
Result<std::optional<ConsumedPrefill>> consume_prefill_request(sql::Connection& db, std::string_view profile_id);

}  // namespace desktop_core
