// WeChat binding and the report-delivery simulation: cloud replies read
// here are returned to the web UI in the same form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop_core/json.hpp"
#include "desktop_core/json_decode.hpp"

namespace model {

struct WechatProfile {
  std::optional<std::string> nickname;
  std::optional<std::string> avatar_url;
  friend bool operator==(const WechatProfile&, const WechatProfile&) = default;
};

struct ScanResponse {
  bool bound = false;
  std::optional<bool> following;
  std::optional<std::string> image_data;  // a data URL; its form is checked by the binding code
  std::optional<std::uint64_t> expires_in_seconds;
  std::optional<std::string> watch_id;
  std::optional<std::string> switch_status;
  std::optional<WechatProfile> profile;
  friend bool operator==(const ScanResponse&, const ScanResponse&) = default;
};

struct SimulationStatus {
  std::string report_id;
  std::int64_t push_at = 0;
  std::string delivery_state;
  std::optional<std::string> delivery_note;
  std::optional<std::string> message_id;
  std::optional<std::string> receipt_status;
  std::optional<std::int64_t> receipt_at;
  friend bool operator==(const SimulationStatus&, const SimulationStatus&) = default;
};

enum class TaskOutcome { Success, Failure };
inline constexpr std::array<std::string_view, 2> task_outcome_names{"SUCCESS", "FAILURE"};

// "create": a daily-report notice, or with an outcome a task-result notice.
struct SimulationCreate {
  std::string id;  // chosen by the web UI so that a retry repeats the request
  std::optional<TaskOutcome> outcome;
};
// "status": the `reportId` of an earlier reply.
struct SimulationStatusRequest {
  std::string id;
};
using SimulationOperation = std::variant<SimulationCreate, SimulationStatusRequest>;

// Readers of the `data` member of the cloud's reply (unknown keys skipped).
desktop_core::json::Decoded<WechatProfile> read_wechat_profile(const desktop_core::json::Value& value);
desktop_core::json::Decoded<ScanResponse> read_scan_response(const desktop_core::json::Value& value);
desktop_core::json::Decoded<SimulationStatus> read_simulation_status(const desktop_core::json::Value& value);

// Every key in field order, none written as null.
desktop_core::json::Ordered to_json(const WechatProfile& profile);
desktop_core::json::Ordered to_json(const ScanResponse& response);
desktop_core::json::Ordered to_json(const SimulationStatus& status);
std::string serialize_scan_response(const ScanResponse& response);
std::string serialize_simulation_status(const SimulationStatus& status);

// The `operation` argument of `wechat_report_simulation`; failures are the
// command's whole error text.
desktop_core::json::Decoded<SimulationOperation> decode_simulation_operation(const desktop_core::json::Value& payload);
// The operation value itself (what the argument reader of the command uses).
desktop_core::json::Decoded<SimulationOperation> read_simulation_operation(const desktop_core::json::Value& value);

// The bare JSON string that goes under "outcome" in the cloud request.
desktop_core::json::Ordered serialize_task_outcome(TaskOutcome outcome);

}  // namespace model
