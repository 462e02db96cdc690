// The body of `cloud_rules`: one device-authorised request per rule
// operation (task rules, report plans, their logs and the execution
// device), with the photo and target checks before a save and the
// execution-device answer 46106 where it applies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud.hpp"
#include "cloud/server_requests.hpp"
#include "model/rule_operation.hpp"

namespace zarn::cloud {

inline constexpr std::string_view rules_account_mismatch_text = "当前账号与设备授权不匹配，请刷新。";
inline constexpr std::string_view authorize_device_first_text = "请先授权设备。";
inline constexpr std::string_view not_execution_device_text =
    "请在当前指定的执行设备上操作。可在「浏览器管理」查看或切换执行设备。";
inline constexpr std::size_t rule_log_page_size = 10;

// The gate of each operation, in the order of the operation kinds.
inline constexpr std::array<app::BlockingGate Cloud::*, 14> rule_operation_gates{
    &Cloud::presence_gate, &Cloud::presence_gate, &Cloud::read_gate,  &Cloud::write_gate, &Cloud::read_gate,
    &Cloud::write_gate,    &Cloud::read_gate,     &Cloud::write_gate, &Cloud::write_gate, &Cloud::write_gate,
    &Cloud::read_gate,     &Cloud::write_gate,    &Cloud::write_gate, &Cloud::read_gate};

// The last four bytes of a UUID as eight lower-case hex digits.
std::optional<std::string> uuid_suffix(const std::optional<std::string>& id);

// Checks a rule's or plan's target shops against what the extension of each
// target's browser profile reports, before the service binds them.
using TargetCheck = Result<void> (*)(const Cloud& cloud, std::uint64_t generation, std::string_view account_id,
                                     const Json& value);
// The check of the cloud commands: the extension of each profile is asked
// for its shops.
Result<void> verify_rule_targets(const Cloud& cloud, std::uint64_t generation, std::string_view account_id,
                                 const Json& value);

Result<Json> run_rule_operation(const Cloud& cloud, std::string_view expected_account, model::RuleOperation operation,
                                TargetCheck check_targets = verify_rule_targets);

}  // namespace zarn::cloud
