// The `operation` argument of `cloud_rules`: one request about the user's
// task rules, report plans or the execution-device choice.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "desktop_core/json.hpp"
#include "desktop_core/json_decode.hpp"

namespace model {

namespace rule_op {
struct RegisterExecutionPresence {};
struct ClearExecutionPresence {};
struct ExecutionDevice {};
struct SelectExecutionDevice {
  std::uint64_t revision = 0;
};
struct List {
  std::uint8_t platform = 0;
};
// A rule or plan goes to the service as it is; the command puts back the
// page's key order, which the decoded payload does not keep.
struct Save {
  desktop_core::json::Ordered rule;
  bool bind_selected_shops = false;
};
struct ListReports {
  std::uint8_t platform = 0;
};
struct SaveReport {
  desktop_core::json::Ordered plan;
  bool bind_selected_shops = false;
};
struct DeleteReport {
  std::string id;
  std::uint64_t version = 0;
};
struct ToggleReport {
  std::string id;
  std::uint64_t version = 0;
  bool enabled = false;
};
struct ReportLogs {
  std::string plan_id;
  std::uint32_t page = 0;
};
struct Toggle {
  std::string id;
  std::uint64_t version = 0;
  bool enabled = false;
};
struct Delete {
  std::string id;
  std::uint64_t version = 0;
};
struct Logs {
  std::string rule_id;
  std::uint32_t page = 0;
};
}  // namespace rule_op

// Alternatives in the order of the `kind` names below.
using RuleOperation =
    std::variant<rule_op::RegisterExecutionPresence, rule_op::ClearExecutionPresence, rule_op::ExecutionDevice,
                 rule_op::SelectExecutionDevice, rule_op::List, rule_op::Save, rule_op::ListReports,
                 rule_op::SaveReport, rule_op::DeleteReport, rule_op::ToggleReport, rule_op::ReportLogs,
                 rule_op::Toggle, rule_op::Delete, rule_op::Logs>;

inline constexpr std::array<std::string_view, 14> rule_operation_kinds{
    "registerExecutionPresence", "clearExecutionPresence", "executionDevice", "selectExecutionDevice",
    "list",                      "save",                   "listReports",     "saveReport",
    "deleteReport",              "toggleReport",           "reportLogs",      "toggle",
    "delete",                    "logs"};

// Reads the member `operation` of the command's payload; every failure comes
// back as the command's whole error text.
desktop_core::json::Decoded<RuleOperation> decode_rule_operation(const desktop_core::json::Value& payload);
// The operation value itself (what the argument reader of the command uses).
desktop_core::json::Decoded<RuleOperation> read_rule_operation(const desktop_core::json::Value& value);

}  // namespace model
