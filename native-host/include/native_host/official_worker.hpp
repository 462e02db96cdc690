// The input thread of the registered session and the worker that runs it
// beside the request loop.
#pragma once

#include <cstdint>
#include <span>

#include "desktop_core/error.hpp"
#include "native_host/prefill.hpp"
#include "native_host/registered_route.hpp"

namespace native_host {

// Handles one frame from the extension on the input thread: a pre-fill
// reply is logged, a task reply or a query reply stored; everything else is
// logged and dropped. Never fails.
void handle_official_reply(const SessionContext& session, PrefillSlot& slot, std::span<const std::uint8_t> frame);

// Both threads, from the first read of standard input to its end (or
// failure); the request loop ends at the latest one wait after that.
desktop_core::Result<void> run_official_worker(const SessionContext& session, PrefillSlot& slot);

}  // namespace native_host
