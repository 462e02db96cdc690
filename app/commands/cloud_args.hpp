// Payload readers of the cloud commands' own argument types.
#pragma once

#include <cstdint>

#include "commands/command.hpp"
#include "desktop_core/session.hpp"
#include "model/account_records.hpp"
#include "model/rule_operation.hpp"
#include "model/wechat.hpp"
#include "model/browser_records.hpp"
#include "model/task_records.hpp"
#include "model/browser_records.hpp"
#include "model/extension_records.hpp"

namespace zarn::commands {

// The readers here are picked by type when Input<Arg<T>> or Input<Opt<T>> decodes a payload key.
// Each result must test as true on success and otherwise carry an error text, to which the Input
// adds the key and command name.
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
  // Returns a copy, so the handler's argument does not depend on the payload. A JSON null arrives
  // as a null value through Arg, but as no value through Opt.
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
  // The return type is spelled out because the two returns below differ in type, which auto could
  // not deduce.
  static desktop_core::json::Decoded<desktop_core::ConnectionSession> read(const Value& v) {
    auto session = desktop_core::session_from_json(v);
    // Only the reason is passed on, as the Input expects plain text.
    if (!session) return std::unexpected(std::move(session).error().reason);
    return std::move(*session);
  }
};
template <>
struct ArgReader<model::ProfileInput> {
  static auto read(const Value& v) { return model::read_profile_input(v); }
};

// open_browser_profile takes this as Opt, so an absent or null key never reaches the reader.
template <>
struct ArgReader<model::BrowserOpen> {
  static auto read(const Value& v) { return model::read_browser_open(v); }
};
template <>
struct ArgReader<model::PortalPage> {
  static auto read(const Value& v) { return model::read_portal_page(v); }
};
template <>
struct ArgReader<model::DocumentKind> {
  static auto read(const Value& v) { return model::read_document_kind(v); }
};
template <>
struct ArgReader<model::ToolboxDestination> {
  static auto read(const Value& v) { return model::read_toolbox_destination(v); }
};
template <>
struct ArgReader<model::DownloadKind> {
  static auto read(const Value& v) { return model::read_download_kind(v); }
};
// A new argument type needs a reader of this form, visible where its command row is built: the
// general ArgReader is declared without a body, so a missing one does not compile.
template <>
struct ArgReader<model::Browser> {
  static auto read(const Value& v) { return model::read_browser(v); }
};

}  // namespace zarn::commands
