/*
 * Serves the two pairing messages of a connection that is not registered yet. A poll is answered
 * with whether the desktop runs and, under its own key, the pairing request pending for this
 * connection. A completion goes through two steps: the message is first decoded into a
 * PairingReply, which is then handed to the desktop's state, and the answer tells whether that
 * worked. The handlers keep no state of their own; what links a poll to its completion lies behind
 * the context's state path and connection id.
 */
#include "native_host/pairing.hpp"

#include <array>
#include <cstdint>

#include "desktop_core/json_decode.hpp"
#include "desktop_core/pairing.hpp"
#include "desktop_core/state.hpp"
#include "native_host/host_reply.hpp"

namespace native_host {
namespace {

namespace json = desktop_core::json;
using json::Value;

constexpr std::string_view poll_type = "pairing_poll";
constexpr std::string_view pairing_complete_type = "pairing_complete";

constexpr std::int64_t pairing_version = 3;

struct PairingCompleteFields : MessageHead {
  std::string id;
  std::optional<std::string> pairing_code;
};

// Only these keys; pairingCode may be absent or null in an object, but the
// array form gives all four.
constexpr json::RecordReader pairing_complete_reader("PairingComplete", std::array{
    version_field<PairingCompleteFields>, type_field<PairingCompleteFields>,
    json::read_field<&PairingCompleteFields::id, json::read_string>({"id"}),
    json::read_field<&PairingCompleteFields::pairing_code, json::read_optional<json::read_string>>(
        {"pairingCode", json::Presence::Optional}),
}, json::UnknownFields::Refuse);

}  // namespace

std::optional<PairingReply> read_pairing_reply(const json::Document& message) {
  auto fields = pairing_complete_reader.read(message);
  // Decoding checks only the shape: a message with the right fields but version 2 decodes and is
  // still turned away here.
  if (!fields || !fields->is(pairing_version, pairing_complete_type)) return std::nullopt;
  return PairingReply{std::move(fields->id), std::move(fields->pairing_code)};
}

Value pending_pairing_json(const UnregisteredContext& context) {
  auto pending = desktop_core::pending_pairing(context.state_path, context.connection_id);
  // The outer test is a failed lookup, the inner one a lookup that found nothing. Both become
  // null, so the extension cannot tell them apart.
  if (!pending || !*pending) return nullptr;
  return desktop_core::pairing_request_to_json(**pending);
}

Value handle_pairing_poll(const UnregisteredContext& context) {
  const bool running = desktop_core::require_desktop_running(context.state_path).has_value();
  auto reply = host_reply(pairing_version, poll_type, running);
  // Looked up even when the desktop is not running, so a reply can report false and still carry a
  // pairing.
  reply["pairing"] = pending_pairing_json(context);
  return reply;
}

Value handle_pairing_complete(const PairingReply& reply, const UnregisteredContext& context) {
  // The order matters: nothing is completed unless the desktop is running.
  const bool stored =
      desktop_core::require_desktop_running(context.state_path) &&
      desktop_core::complete_pairing(context.state_path, context.connection_id, reply.id, reply.pairing_code);
  return host_reply(pairing_version, pairing_complete_type, stored);
}

}  // namespace native_host
