// Device pairing requests that an extension connection of the same account
// picks up and answers with a pairing code, or with a failure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_core/error.hpp"
#include "desktop_core/json.hpp"

namespace desktop_core {

inline constexpr std::string_view pairing_failed_text = "插件设备配对失败，请确认服务地址和Valtmoren登录后重试。";
inline constexpr std::size_t pairing_code_bytes = 43;

struct PairingRequest {
  std::string id;
  std::string install_id;
  std::string verifier_hash;
  std::string base_url;
  std::string account_id;
  friend bool operator==(const PairingRequest&, const PairingRequest&) = default;
};

// {"accountId","baseUrl","id","installId","verifierHash"}.
json::Value pairing_request_to_json(const PairingRequest& request);

// An unexpired, unanswered request of the account of this connection, which
// must have been seen within 90 s; none otherwise.
Result<std::optional<PairingRequest>> pending_pairing(const std::filesystem::path& state_path,
                                                      std::string_view connection_id);
// Stores the code, or the fixed failure text when there is none. A code must
// be 43 characters of the unpadded base64url alphabet. StaleClaim when
// nothing was stored (unknown, expired, another account, another code).
Result<void> complete_pairing(const std::filesystem::path& state_path, std::string_view connection_id,
                              std::string_view request_id, const std::optional<std::string>& pairing_code);

}  // namespace desktop_core
