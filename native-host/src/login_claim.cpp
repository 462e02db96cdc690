#include "native_host/login_claim.hpp"

#include "desktop_core/browser_login.hpp"

namespace native_host {
namespace {

using desktop_core::json::Value;

constexpr std::string_view claim_type = "browser_login_claim";

std::optional<BrowserLoginClaim> claim_from(const Value& version, const Value& type, const Value& ticket,
                                            const Value& login_url) {
  if (!desktop_core::json::is_integer_in(version, 0, 255) || !type.is_string() || !ticket.is_string() ||
      !login_url.is_string()) {
    return std::nullopt;
  }
  if (version.get<std::int64_t>() != 5 || type.get_ref<const std::string&>() != claim_type) return std::nullopt;
  return BrowserLoginClaim{ticket.get<std::string>(), login_url.get<std::string>()};
}

Value claim_reply(bool ok) { return Value{{"ok", ok}, {"type", std::string(claim_type)}, {"version", 5}}; }

}  // namespace

std::optional<BrowserLoginClaim> read_login_claim(const Value& message) {
  if (message.size() != 4) return std::nullopt;
  if (message.is_array()) return claim_from(message[0], message[1], message[2], message[3]);
  if (!message.is_object() || !message.contains("version") || !message.contains("type") ||
      !message.contains("ticket") || !message.contains("loginUrl")) {
    return std::nullopt;
  }
  return claim_from(message.at("version"), message.at("type"), message.at("ticket"), message.at("loginUrl"));
}

std::optional<Value> handle_login_claim(const Value& message, const UnregisteredContext& context) {
  auto claim = read_login_claim(message);
  if (!claim) return std::nullopt;
  if (!context.browser_login_allowed) return claim_reply(false);
  auto credentials = desktop_core::claim_browser_login(context.state_path, claim->ticket, claim->login_url);
  if (!credentials) return claim_reply(false);
  Value reply = claim_reply(true);
  reply["account"] = credentials->account;
  reply["password"] = credentials->password;
  return reply;
}

}  // namespace native_host
