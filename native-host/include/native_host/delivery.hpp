// The delivery loop of a dispatcher connection: hands its queued dispatch
// row to the extension and announces the cancellation of a handed-out one.
#pragma once

#include <atomic>
#include <filesystem>
#include <string_view>

#include "desktop_core/json.hpp"
#include "native_host/dispatcher.hpp"
#include "native_host/framing.hpp"

namespace native_host {

// {"task":P,"type":"task_dispatch","version":4}, or for a cancelled row
// {"attemptId":A,"taskId":T,"type":"task_cancel","version":4}.
desktop_core::json::Value delivery_message(const desktop_core::json::Value& payload, bool cancelled);

// Runs until the signal closes or a write fails. An oversized frame is not
// written and does not end the loop: the stream itself is still sound.
void dispatch_delivery_loop(const std::filesystem::path& state_path, std::string_view connection_id,
                            const StopSignal& stop, const std::atomic<bool>& dispatch_active, const ByteSink& sink);

}  // namespace native_host
