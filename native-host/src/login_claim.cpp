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

std::optional<BrowserLoginClaim> read_login_claim(std::span<const std::uint8_t> raw) {
  auto parsed = desktop_core::json::parse(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()),
                                          {.refuse_duplicate_keys = true});
  if (!parsed || parsed->size() != 4) return std::nullopt;
  if (parsed->is_array()) return claim_from((*parsed)[0], (*parsed)[1], (*parsed)[2], (*parsed)[3]);
  if (!parsed->is_object() || !parsed->contains("version") || !parsed->contains("type") ||
      !parsed->contains("ticket") || !parsed->contains("loginUrl")) {
    return std::nullopt;
  }
  return claim_from(parsed->at("version"), parsed->at("type"), parsed->at("ticket"), parsed->at("loginUrl"));
}

std::optional<Value> handle_login_claim(std::span<const std::uint8_t> raw, const UnregisteredContext& context) {
  auto claim = read_login_claim(raw);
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
