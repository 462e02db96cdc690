// How the extension's replies to the two cloud actions become stored task
// results, and the toolbox token's way out of its protected form: pure
// functions, used by the host when it hands a cloud task out and stores its
// reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_core/json.hpp"

namespace desktop_core {

inline constexpr std::string_view credential_unavailable_text = "工具箱登录凭据不可用，请重新登录后再试。";

// The token of a `protectedToken` value (an array of byte values); none for
// any other value, a failed decryption or an empty text.
std::optional<std::string> decrypt_protected_token(const json::Value& protected_token);
// The payload with `data.token` set; none when `data` is not an object.
std::optional<json::Value> insert_toolbox_token(json::Value payload, std::string_view token);
std::string credential_failure_result(std::string_view task_id, std::string_view attempt_id);
// {"overviewContext":{...,"mallId":...},"status":"SUCCEEDED"} or
// {"failureReason":...,"status":"FAILED"}, before taskId and attemptId.
json::Value map_sync_overview_result(const json::Value& stored_payload, const json::Value& reply);
struct ComplianceOutcome {
  std::string_view status;  // SUCCEEDED, FAILED or UNCERTAIN
  std::optional<std::uint64_t> units;
  std::optional<std::string_view> failure_reason;
  friend bool operator==(const ComplianceOutcome&, const ComplianceOutcome&) = default;
};
ComplianceOutcome map_upload_compliance_result(const json::Value& reply);

}  // namespace desktop_core
