/*
 * Passes pairing requests to a connection of the same account and records how they ended. A
 * request is offered while it is unexpired and has neither a code nor an error, and completing it
 * fills one of the two. Account, expiry and liveness are tested inside each SQL statement, so a
 * request or connection that went stale simply matches no row.
 */
#include "desktop_core/pairing.hpp"

#include <algorithm>
#include <tuple>

#include "desktop_core/dispatch.hpp"
#include "desktop_core/state.hpp"
#include "desktop_core/try.hpp"
#include "row_statements.hpp"

namespace desktop_core {
namespace {

// The padding sign '=' is not part of this alphabet, so a padded code is refused.
bool is_base64url(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The exact length is needed beside the alphabet test, because all_of is true for an empty text.
bool valid_pairing_code(std::string_view code) noexcept {
  return code.size() == pairing_code_bytes && std::ranges::all_of(code, is_base64url);
}

}  // namespace

json::Value pairing_request_to_json(const PairingRequest& request) {
  return {{"id", request.id},
          {"installId", request.install_id},
          {"verifierHash", request.verifier_hash},
          {"baseUrl", request.base_url},
          {"accountId", request.account_id}};
}

Result<std::optional<PairingRequest>> pending_pairing(const std::filesystem::path& state_path,
                                                      std::string_view connection_id) {
  ZARN_TRY(opened, rows::now_then_connect(state_path));
  auto& [now, db] = opened;
  ZARN_TRY(row, (rows::select_row<std::string, std::string, std::string, std::string, std::string>(
                    db,
                    "SELECT p.id, p.install_id, p.verifier_hash, p.base_url, p.account_id FROM desktop_pairing p "
                    "JOIN desktop_connection c ON c.account_id=p.account_id "
                    "WHERE c.id=:connection AND c.last_seen BETWEEN :live_since AND :now AND p.expires_at>:now "
                    "AND p.pairing_code IS NULL AND p.error IS NULL LIMIT 1",
                    {{":connection", connection_id}, {":live_since", now - connection_live_seconds}, {":now", now}})));
  if (!row) return std::optional<PairingRequest>{};
  // Columns are passed by position. All five are strings, so a changed order in the select or in
  // PairingRequest would still compile and mix up the fields.
  return std::make_optional(std::make_from_tuple<PairingRequest>(std::move(*row)));
}

Result<void> complete_pairing(const std::filesystem::path& state_path, std::string_view connection_id,
                              std::string_view request_id, const std::optional<std::string>& pairing_code) {
  // A missing code is valid input and reports a failed pairing; only a malformed one is refused.
  if (pairing_code && !valid_pairing_code(*pairing_code)) return std::unexpected(ErrorCode::StaleClaim);
  ZARN_TRY(opened, rows::now_then_connect(state_path));
  auto& [now, db] = opened;
  // Exactly one of code and error is set. Both columns are written, so a code that arrives after a
  // failure clears the old error.
  const std::optional<std::string> error =
      pairing_code ? std::nullopt : std::optional<std::string>(pairing_failed_text);
  // Sending the same code twice succeeds. Once a code is stored, a different one matches nothing,
  // and neither does a failure, because comparing with NULL is not true in SQL.
  ZARN_TRY(changed, rows::execute(
                        db,
                        "UPDATE desktop_pairing SET pairing_code=:code, error=:error WHERE id=:request "
                        "AND expires_at>:now AND (pairing_code IS NULL OR pairing_code=:code) "
                        "AND EXISTS (SELECT 1 FROM desktop_connection c WHERE c.id=:connection "
                        "AND c.account_id=desktop_pairing.account_id AND c.last_seen BETWEEN :live_since AND :now)",
                        {{":code", pairing_code},
                         {":error", error},
                         {":request", request_id},
                         {":now", now},
                         {":connection", connection_id},
                         {":live_since", now - connection_live_seconds}}));
  if (changed != 1) return std::unexpected(ErrorCode::StaleClaim);
  return {};
}

}  // namespace desktop_core
