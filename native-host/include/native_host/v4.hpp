// The desktop dispatch family (version 4) from the extension's side:
// "dispatch_ready", "probe_result", "task_progress" and "task_result".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_core/json.hpp"
#include "native_host/delivery.hpp"

namespace native_host {

// Always {"ok":B,"type":"dispatch_ack","version":4}.
desktop_core::json::Value handle_dispatch_message(const std::filesystem::path& state_path,
                                                  std::string_view connection_id,
                                                  const desktop_core::json::Value& message,
                                                  const DeliveryHandle& delivery);

// The text a "task_result" message leaves in the task row; none when the
// message is refused.
std::optional<std::string> stored_task_result_text(const desktop_core::json::Value& message);

}  // namespace native_host
