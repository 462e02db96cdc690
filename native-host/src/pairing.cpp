#include "native_host/pairing.hpp"

#include "desktop_core/pairing.hpp"
#include "desktop_core/state.hpp"
#include "native_host/host_reply.hpp"

namespace native_host {
namespace {

using desktop_core::json::Value;

constexpr std::string_view poll_type = "pairing_poll";
constexpr std::string_view complete_type = "pairing_complete";

struct PairingFields {
  const Value* version = nullptr;
  const Value* type = nullptr;
  const Value* id = nullptr;
  const Value* pairing_code = nullptr;  // absent in the object form when not given
};

std::optional<PairingFields> pairing_fields(const Value& message) {
  PairingFields fields;
  if (message.is_array()) {
    if (message.size() != 4) return std::nullopt;
    return PairingFields{&message[0], &message[1], &message[2], &message[3]};
  }
  if (!message.is_object()) return std::nullopt;
  for (const auto& [key, value] : message.items()) {
    if (key == "version") fields.version = &value;
    else if (key == "type") fields.type = &value;
    else if (key == "id") fields.id = &value;
    else if (key == "pairingCode") fields.pairing_code = &value;
    else return std::nullopt;
  }
  if (!fields.version || !fields.type || !fields.id) return std::nullopt;
  return fields;
}

}  // namespace

std::optional<PairingReply> read_pairing_reply(const Value& message) {
  const auto fields = pairing_fields(message);
  if (!fields) return std::nullopt;
  if (!desktop_core::json::is_integer_in(*fields->version, 0, 255) || !fields->type->is_string() ||
      !fields->id->is_string()) {
    return std::nullopt;
  }
  PairingReply reply{fields->id->get<std::string>(), std::nullopt};
  if (fields->pairing_code && !fields->pairing_code->is_null()) {
    if (!fields->pairing_code->is_string()) return std::nullopt;
    reply.pairing_code = fields->pairing_code->get<std::string>();
  }
  if (!is_version(*fields->version, 3) || fields->type->get_ref<const std::string&>() != complete_type) {
    return std::nullopt;
  }
  return reply;
}

Value pending_pairing_json(const UnregisteredContext& context) {
  auto pending = desktop_core::pending_pairing(context.state_path, context.connection_id);
  if (!pending || !*pending) return nullptr;
  return desktop_core::pairing_request_to_json(**pending);
}

Value handle_pairing_poll(const UnregisteredContext& context) {
  const bool running = desktop_core::require_desktop_running(context.state_path).has_value();
  auto reply = host_reply(3, poll_type, running);
  reply["pairing"] = pending_pairing_json(context);
  return reply;
}

Value handle_pairing_complete(const PairingReply& reply, const UnregisteredContext& context) {
  const bool stored =
      desktop_core::require_desktop_running(context.state_path) &&
      desktop_core::complete_pairing(context.state_path, context.connection_id, reply.id, reply.pairing_code);
  return host_reply(3, complete_type, stored);
}

}  // namespace native_host
