#include "desktop_core/pairing.hpp"

#include <algorithm>

#include "desktop_core/dispatch.hpp"
#include "desktop_core/state.hpp"
#include "desktop_core/try.hpp"
#include "row_statements.hpp"

namespace desktop_core {
namespace {

bool is_base64url(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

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
  ZARN_TRY(now, current_unix_seconds());
  ZARN_TRY(db, connect_state_database(state_path));
  ZARN_TRY(statement, rows::prepare_bound(
      db,
      "SELECT p.id, p.install_id, p.verifier_hash, p.base_url, p.account_id FROM desktop_pairing p "
      "JOIN desktop_connection c ON c.account_id=p.account_id "
      "WHERE c.id=?1 AND c.last_seen BETWEEN ?2 AND ?3 AND p.expires_at>?3 "
      "AND p.pairing_code IS NULL AND p.error IS NULL LIMIT 1",
      connection_id, now - connection_live_seconds, now));
  ZARN_TRY(row, statement.step());
  if (!row) return std::optional<PairingRequest>{};
  ZARN_TRY(id, statement.column_text(0));
  ZARN_TRY(install_id, statement.column_text(1));
  ZARN_TRY(verifier_hash, statement.column_text(2));
  ZARN_TRY(base_url, statement.column_text(3));
  ZARN_TRY(account_id, statement.column_text(4));
  return std::optional<PairingRequest>(PairingRequest{std::move(id), std::move(install_id), std::move(verifier_hash),
                                                      std::move(base_url), std::move(account_id)});
}

Result<void> complete_pairing(const std::filesystem::path& state_path, std::string_view connection_id,
                              std::string_view request_id, const std::optional<std::string>& pairing_code) {
  if (pairing_code && !valid_pairing_code(*pairing_code)) return std::unexpected(ErrorCode::StaleClaim);
  ZARN_TRY(now, current_unix_seconds());
  const std::optional<std::string> error =
      pairing_code ? std::nullopt : std::optional<std::string>(pairing_failed_text);
  ZARN_TRY(db, connect_state_database(state_path));
  ZARN_TRY(changed, rows::execute(
      db,
      "UPDATE desktop_pairing SET pairing_code=?1, error=?2 WHERE id=?3 AND expires_at>?4 "
      "AND (pairing_code IS NULL OR pairing_code=?1) AND EXISTS ( SELECT 1 FROM desktop_connection c "
      "WHERE c.id=?5 AND c.account_id=desktop_pairing.account_id AND c.last_seen BETWEEN ?6 AND ?4)",
      pairing_code, error, request_id, now, connection_id, now - connection_live_seconds));
  if (changed != 1) return std::unexpected(ErrorCode::StaleClaim);
  return {};
}

}  // namespace desktop_core
