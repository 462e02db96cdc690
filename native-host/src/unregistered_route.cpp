// The unregistered route: one parse of the message, then a small table picks
// its family by version and type. A family whose reader does not take the
// message, and every message the table does not name, goes to the session
// handler, which answers it as a session or with the refusal.
#include "native_host/unregistered_route.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "desktop_core/connection.hpp"
#include "desktop_core/json_decode.hpp"
#include "desktop_core/session.hpp"
#include "desktop_core/state.hpp"
#include "native_host/host_reply.hpp"
#include "native_host/login_claim.hpp"
#include "native_host/pairing.hpp"
#include "native_host/sales.hpp"
#include "native_host/v4.hpp"

namespace native_host {
namespace {

using desktop_core::json::Value;
namespace json = desktop_core::json;

constexpr std::string_view unsupported_text = "协议版本或操作不受支持";
constexpr std::string_view session_malformed_text = "账号消息格式无效";
constexpr std::string_view session_too_long_text = "账号消息长度超限";
constexpr std::size_t session_text_max_bytes = 128;
constexpr std::int64_t session_version = 2;

bool too_long(const desktop_core::ConnectionSession& session) {
  for (const std::string* text : {&session.account_id, &session.account_label, &session.subject_id, &session.shop_id}) {
    if (text->size() > session_text_max_bytes) return true;
  }
  return false;
}

// What no family of the table takes: a session message, or the refusal.
Value session_message(const json::Document& document, const UnregisteredContext& context) {
  if (!document.value.is_object()) return error_reply(session_version, malformed_text);
  Value message = document.value;
  const bool is_session = has_version(message, session_version) && has_type(message, "session");
  message.erase("version");
  message.erase("type");
  if (!is_session) return error_reply(session_version, unsupported_text);
  auto session = desktop_core::session_from_json(message);
  if (!session) return error_reply(session_version, session_malformed_text);
  if (too_long(*session)) return error_reply(session_version, session_too_long_text);
  if (session->account_id.empty() && !session->desktop_dispatch) session = desktop_core::ConnectionSession{};
  // The host knows its browser profile; what the page claims is never stored.
  session->profile_id = context.managed_profile_id;
  if (auto running = desktop_core::require_desktop_running(context.state_path); !running) {
    return error_reply(session_version, running.error().message());
  }
  if (auto stored = desktop_core::upsert_connection(context.state_path, context.connection_id, *session); !stored) {
    return error_reply(session_version, stored.error().message());
  }
  auto reply = host_reply(session_version, true);
  reply["pairing"] = pending_pairing_json(context);
  return reply;
}

// Where a message goes by its version and type. The object's last value of a
// repeated key decides here; a family that reads the key refuses the repeat
// itself. An empty type takes every type of its version.
struct Route {
  std::int64_t version;
  std::string_view type;
  bool array_form;  // also an array whose first two values are the version and the type
  std::optional<Value> (*handle)(const json::Document&, const UnregisteredContext&);
};

constexpr std::array<Route, 6> routes{{
    {5, "browser_login_claim", true, handle_login_claim},
    {4, "", false,
     [](const json::Document& message, const UnregisteredContext& context) -> std::optional<Value> {
       return handle_dispatch_message(context.state_path, context.connection_id, message.value, context.delivery);
     }},
    {3, "pairing_poll", false,
     [](const json::Document&, const UnregisteredContext& context) -> std::optional<Value> {
       return handle_pairing_poll(context);
     }},
    {3, "pairing_complete", true,
     [](const json::Document& message, const UnregisteredContext& context) -> std::optional<Value> {
       auto reply = read_pairing_reply(message);
       if (!reply) return std::nullopt;
       return handle_pairing_complete(*reply, context);
     }},
    {2, "sales_claim", false, handle_sales_message},
    {2, "sales_complete", false, handle_sales_message},
}};

// The message's version and type as the route sees them: members of an
// object, the first two values of an array.
struct RouteKey {
  const Value* version = nullptr;
  const Value* type = nullptr;
};

RouteKey route_key(const Value& message, bool array_form) {
  if (message.is_object()) return {json::find_path(message, {"version"}), json::find_path(message, {"type"})};
  if (array_form && message.is_array() && message.size() >= 2) return {&message[0], &message[1]};
  return {};
}

bool matches(const Route& route, const Value& message) {
  const RouteKey key = route_key(message, route.array_form);
  if (key.version == nullptr || !is_version(*key.version, route.version)) return false;
  if (route.type.empty()) return true;
  return key.type != nullptr && key.type->is_string() && key.type->get_ref<const std::string&>() == route.type;
}

}  // namespace

Value handle_unregistered_message(std::span<const std::uint8_t> message, const UnregisteredContext& context) {
  const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
  const auto document = json::parse_document(text);
  if (!document) return error_reply(session_version, malformed_text);
  const auto route = std::ranges::find_if(routes, [&](const Route& r) { return matches(r, document->value); });
  if (route != routes.end()) {
    if (auto reply = route->handle(*document, context)) return std::move(*reply);
  }
  return session_message(*document, context);
}

}  // namespace native_host
