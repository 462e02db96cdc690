#include "native_host/delivery.hpp"

#include <thread>

#include "desktop_core/dispatch.hpp"
#include "desktop_core/state.hpp"

namespace native_host {
namespace {

using desktop_core::json::Value;

constexpr std::chrono::milliseconds turn_interval{300};

Value member_or_null(const Value& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const auto found = payload.find(key);
  return found == payload.end() ? Value(nullptr) : *found;
}

enum class Turn { Next, Stop };

Turn deliver_once(const std::filesystem::path& state_path, std::string_view connection_id, const ByteSink& sink) {
  if (!desktop_core::require_desktop_running(state_path)) return Turn::Next;
  auto row = desktop_core::mark_dispatch_delivered(state_path, connection_id);
  if (!row || !*row) return Turn::Next;
  // Already marked, so a payload that does not read is never offered again.
  auto payload = desktop_core::json::parse((*row)->payload);
  if (!payload) return Turn::Next;
  auto written = write_native_message(delivery_message(*payload, (*row)->cancelled), sink);
  if (written) return Turn::Next;
  // An oversized frame was refused before anything reached the stream; the
  // browser would close the port on it, so only this row is lost.
  return written.error().kind == platform::IoKind::InvalidData ? Turn::Next : Turn::Stop;
}

}  // namespace

Value delivery_message(const Value& payload, bool cancelled) {
  if (cancelled) {
    return {{"version", 4},
            {"type", "task_cancel"},
            {"taskId", member_or_null(payload, "taskId")},
            {"attemptId", member_or_null(payload, "attemptId")}};
  }
  return {{"version", 4}, {"type", "task_dispatch"}, {"task", payload}};
}

void dispatch_delivery_loop(const std::filesystem::path& state_path, std::string_view connection_id,
                            const StopSignal& stop, const std::atomic<bool>& dispatch_active, const ByteSink& sink) {
  while (stop.wait_for(turn_interval) == StopSignal::Wait::Timeout) {
    if (!dispatch_active.load()) continue;
    if (deliver_once(state_path, connection_id, sink) == Turn::Stop) return;
  }
}

void start_delivery_thread(std::filesystem::path state_path, std::string connection_id, DeliveryHandle handle) {
  std::thread([state_path = std::move(state_path), connection_id = std::move(connection_id),
               handle = std::move(handle)]() noexcept {
    // A failure inside the thread ends only the thread, never the process.
    try {
      dispatch_delivery_loop(state_path, connection_id, *handle.stop, *handle.dispatch_active, stdout_sink());
    } catch (...) {
    }
  }).detach();
}

}  // namespace native_host
