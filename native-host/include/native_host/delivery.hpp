// The delivery loop of a dispatcher connection: hands its queued dispatch
// row to the extension and announces the cancellation of a handed-out one.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "desktop_core/json.hpp"
#include "native_host/framing.hpp"
#include "native_host/stop_signal.hpp"

namespace native_host {

// Shared by the message loop and its delivery thread.
struct DeliveryHandle {
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  std::shared_ptr<std::atomic<bool>> dispatch_active = std::make_shared<std::atomic<bool>>(false);
};

// {"task":P,"type":"task_dispatch","version":4}, or for a cancelled row
// {"attemptId":A,"taskId":T,"type":"task_cancel","version":4}.
desktop_core::json::Value delivery_message(const desktop_core::json::Value& payload, bool cancelled);

// Runs until the signal closes or a write fails. An oversized frame is not
// written and does not end the loop: the stream itself is still sound.
void dispatch_delivery_loop(const std::filesystem::path& state_path, std::string_view connection_id,
                            const StopSignal& stop, const std::atomic<bool>& dispatch_active, const ByteSink& sink);

// Starts the detached delivery thread; it ends by itself once the signal
// closes or a write fails.
void start_delivery_thread(std::filesystem::path state_path, std::string connection_id, DeliveryHandle handle);

}  // namespace native_host
