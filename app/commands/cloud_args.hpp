// Payload readers of the cloud commands' own argument types.
#pragma once

#include <cstdint>

#include "commands/command.hpp"
#include "model/account_records.hpp"
#include "model/rule_operation.hpp"
#include "model/wechat.hpp"

namespace zarn::commands {

template <>
struct ArgReader<std::uint32_t> {
  static auto read(const Value& v) { return desktop_core::json::read_u32(v); }
};
template <>
struct ArgReader<model::AccountAction> {
  static auto read(const Value& v) { return model::read_account_action(v); }
};
// Any JSON value, as sent.
template <>
struct ArgReader<Value> {
  static desktop_core::json::Decoded<Value> read(const Value& v) { return v; }
};

template <>
struct ArgReader<model::RuleOperation> {
  static auto read(const Value& v) { return model::read_rule_operation(v); }
};
template <>
struct ArgReader<model::SimulationOperation> {
  static auto read(const Value& v) { return model::read_simulation_operation(v); }
};

}  // namespace zarn::commands
