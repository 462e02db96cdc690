/*
 * Routes one raw message from an extension to the first handler that accepts it and returns the
 * reply for the caller to send. The bytes are parsed strictly first, and again leniently if that
 * fails. Login claims, pairing replies and sales messages need the strict parse, while the version
 * 4 and pairing poll tests accept either. What no handler takes ends as an account session
 * message, which is stored under the connection or answered with an error.
 */
#include "native_host/dispatcher.hpp"

#include <string_view>

#include "desktop_core/connection.hpp"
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

constexpr std::string_view malformed_text = "消息格式无效";
constexpr std::string_view unsupported_text = "协议版本或操作不受支持";
constexpr std::string_view session_malformed_text = "账号消息格式无效";
constexpr std::string_view session_too_long_text = "账号消息长度超限";
// Counted in bytes, not characters: 128 bytes pass and 129 do not. With three-byte UTF-8 Chinese
// characters, 42 fit (126 bytes) and 43 do not (129).
constexpr std::size_t session_text_max_bytes = 128;
constexpr std::int64_t session_version = 2;

// Both callers test has_version first, so message is already known to be an object here.
bool type_is(const Value& message, std::string_view type) {
  const auto found = message.find("type");
  return found != message.end() && found->is_string() && found->get_ref<const std::string&>() == type;
}

bool too_long(const desktop_core::ConnectionSession& session) {
  for (const std::string* text : {&session.account_id, &session.account_label, &session.subject_id, &session.shop_id}) {
    if (text->size() > session_text_max_bytes) return true;
  }
  return false;
}

Value session_message(Value message, const UnregisteredContext& context) {
  const bool is_session = has_version(message, session_version) && type_is(message, "session");
  // The head is tested before it is erased, and erased so that session_from_json sees the
  // session's own fields alone. Erasing by key needs an object, which the caller has checked.
  message.erase("version");
  message.erase("type");
  if (!is_session) return error_reply(session_version, unsupported_text);
  auto session = desktop_core::session_from_json(message);
  if (!session) return error_reply(session_version, session_malformed_text);
  if (too_long(*session)) return error_reply(session_version, session_too_long_text);
  // With no account and no desktop_dispatch, the label, subject and shop sent along are dropped
  // and a default session is stored. The length check has already run, so an overlong label is
  // refused even when the account is empty.
  if (session->account_id.empty() && !session->desktop_dispatch) session = desktop_core::ConnectionSession{};
  // The host knows its browser profile; what the page claims is never stored.
  session->profile_id = context.managed_profile_id;
  // Checked before the write, so a message that arrives while this check fails leaves the
  // connection's row as it was.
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

}  // namespace

Value handle_unregistered_message(std::span<const std::uint8_t> message, const UnregisteredContext& context) {
  const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
  // Typed records refuse a key given twice, so they read from a parse that
  // sees duplicates; the plain version tests take the last value.
  const auto strict = json::parse(text, {.refuse_duplicate_keys = true});
  // Only a message with a repeated key needs the second, last-value-wins read.
  const auto loose = strict ? std::expected<Value, json::ParseError>() : json::parse(text);
  // After a strict failure this is the lenient result. A message with version 3 and then version 4
  // fails the strict parse, reads as version 4 here and still reaches handle_dispatch_message, but
  // skips the strict handlers.
  const auto& parsed = strict ? strict : loose;

  if (strict) {
    if (auto reply = handle_login_claim(*strict, context)) return std::move(*reply);
  }
  // Whatever its type, a version 4 message that was not a login claim ends here.
  if (parsed && has_version(*parsed, 4)) {
    return handle_dispatch_message(context.state_path, context.connection_id, *parsed, context.delivery);
  }
  if (parsed && has_version(*parsed, 3) && type_is(*parsed, "pairing_poll")) return handle_pairing_poll(context);
  if (strict) {
    if (auto reply = read_pairing_reply(*strict)) return handle_pairing_complete(*reply, context);
    if (auto reply = handle_sales_message(*strict, context)) return std::move(*reply);
  }
  // Text that failed both parses, and valid JSON such as a list or a number, is answered here, so
  // session_message receives an object.
  if (!parsed || !parsed->is_object()) return error_reply(session_version, malformed_text);
  return session_message(*parsed, context);
}

}  // namespace native_host
