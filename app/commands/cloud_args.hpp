// Payload readers of the cloud commands' own argument types.
#pragma once

#include <cstdint>

#include "commands/command.hpp"
#include "desktop_core/session.hpp"
#include "model/account_records.hpp"
#include "model/browser_records.hpp"
#include "model/task_records.hpp"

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
struct ArgReader<std::vector<model::BrowserShopInput>> {
  static auto read(const Value& v) { return model::read_browser_shop_inputs(v); }
};
template <>
struct ArgReader<model::CategoryQuery> {
  static auto read(const Value& v) { return model::read_category_query(v); }
};
template <>
struct ArgReader<desktop_core::ConnectionSession> {
  static desktop_core::json::Decoded<desktop_core::ConnectionSession> read(const Value& v) {
    auto session = desktop_core::session_from_json(v);
    if (!session) return std::unexpected(std::move(session).error().reason);
    return std::move(*session);
  }
};
template <>
struct ArgReader<model::ProfileInput> {
  static auto read(const Value& v) { return model::read_profile_input(v); }
};

}  // namespace zarn::commands
