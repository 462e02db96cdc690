// The unregistered route: the message families served to the built-in
// dispatcher origins, one reply for each message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop_core/json.hpp"
#include "native_host/delivery.hpp"

namespace native_host {

struct UnregisteredContext {
  std::filesystem::path state_path;
  std::string connection_id;
  DeliveryHandle delivery;
  bool browser_login_allowed = false;
  std::optional<std::string> managed_profile_id;
};

// Exactly one reply object for one incoming message.
desktop_core::json::Value handle_unregistered_message(std::span<const std::uint8_t> message,
                                                      const UnregisteredContext& context);

}  // namespace native_host
