// The pairing family (version 3): the poll and the completion.
#pragma once

#include <optional>
#include <string>

#include "desktop_core/json.hpp"
#include "desktop_core/json_decode.hpp"
#include "native_host/unregistered_route.hpp"

namespace native_host {

struct PairingReply {
  std::string id;
  std::optional<std::string> pairing_code;
};

// A completion: exactly version (0-255, must be 3), type "pairing_complete",
// id and an optional pairingCode, as an object (no key twice) or an array of
// four.
std::optional<PairingReply> read_pairing_reply(const desktop_core::json::Document& message);

// The pending request of the connection as JSON, or null; errors count as none.
desktop_core::json::Value pending_pairing_json(const UnregisteredContext& context);

desktop_core::json::Value handle_pairing_poll(const UnregisteredContext& context);
desktop_core::json::Value handle_pairing_complete(const PairingReply& reply, const UnregisteredContext& context);

}  // namespace native_host
