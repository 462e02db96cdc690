/*
 * Recognises a login claim message, exchanges its ticket and URL for an account and password
 * through desktop_core, and builds the reply. An empty result means the message is not a claim and
 * the dispatcher should try its next handler. Once a message is recognised, the answer is a reply
 * with ok true or false.
 */
#include "native_host/login_claim.hpp"

#include <array>

#include "desktop_core/browser_login.hpp"
#include "desktop_core/json_decode.hpp"
#include "native_host/host_reply.hpp"

namespace native_host {
namespace {

namespace json = desktop_core::json;
using json::Value;

constexpr std::string_view login_claim_type = "browser_login_claim";
constexpr std::int64_t claim_version = 5;

// Holds the decoded record with its head, so the version and type can be checked before the two
// payload strings are moved into a BrowserLoginClaim.
struct ClaimFields : MessageHead {
  std::string ticket;
  std::string login_url;
};

// Unknown fields are refused, so a claim with one extra key is not read as a claim and passes on
// to the later handlers.
constexpr json::RecordReader claim_reader("BrowserLoginClaim", std::array{
    version_field<ClaimFields>, type_field<ClaimFields>,
    json::read_field<&ClaimFields::ticket, json::read_string>({"ticket"}),
    json::read_field<&ClaimFields::login_url, json::read_string>({"loginUrl"}),
}, json::UnknownFields::Refuse);

Value claim_reply(bool ok) { return Value{{"ok", ok}, {"type", std::string(login_claim_type)}, {"version", claim_version}}; }

}  // namespace

std::optional<BrowserLoginClaim> read_login_claim(const json::Document& message) {
  auto fields = claim_reader.read(message);
  if (!fields || !fields->is(claim_version, login_claim_type)) return std::nullopt;
  return BrowserLoginClaim{std::move(fields->ticket), std::move(fields->login_url)};
}

std::optional<Value> handle_login_claim(const json::Document& message, const UnregisteredContext& context) {
  auto claim = read_login_claim(message);
  if (!claim) return std::nullopt;
  // The origin's permission is tested before claim_browser_login, so a claim from an origin
  // without it does not touch the stored state.
  if (!context.browser_login_allowed) return claim_reply(false);
  auto credentials = desktop_core::claim_browser_login(context.state_path, claim->ticket, claim->login_url);
  // A failed claim gets the same reply as a forbidden one; the reason is not passed to the
  // extension.
  if (!credentials) return claim_reply(false);
  Value reply = claim_reply(true);
  reply["account"] = credentials->account;
  reply["password"] = credentials->password;
  return reply;
}

}  // namespace native_host
