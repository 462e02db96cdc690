// The input thread of the official session: reads the extension's replies,
// tells a pre-fill reply, a cloud task's reply and a desktop question's
// reply apart by where the request id is found, and stores them; and the
// worker that runs it beside the request loop.

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#include "desktop_core/cloud_tasks.hpp"
#include "desktop_core/dispatch.hpp"
#include "desktop_core/plugin_port.hpp"
#include "native_host/framing.hpp"
#include "native_host/official_worker.hpp"
#include "native_host/request_loop.hpp"
#include "native_host/stop_signal.hpp"

namespace native_host {
namespace {

using desktop_core::json::find_path;
using desktop_core::json::Value;

constexpr std::string_view worker_stopped_text = "official native host worker stopped unexpectedly";

// Accepts null, so a find_path result can be passed in directly. The string "true" and the number
// 1 both count as false.
bool is_true(const Value* value) { return value && value->is_boolean() && value->get<bool>(); }

// A missing path and a value of another type both give nullopt, so callers cannot tell them apart.
std::optional<std::string> string_at(const Value& value, std::initializer_list<std::string_view> path) {
  const Value* found = find_path(value, path);
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Negative and fractional numbers give nullopt: 3 is returned, while -1 and 2.5 are not.
std::optional<std::uint64_t> count_at(const Value& value, std::initializer_list<std::string_view> path) {
  const Value* found = find_path(value, path);
  if (!found || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

// Keeps absent apart from false, so the log can tell a reply without loggedIn from one that says
// false.
std::optional<bool> flag_at(const Value& value, std::initializer_list<std::string_view> path) {
  const Value* found = find_path(value, path);
  if (!found || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

// Only codes from the known list reach the log. A known code wins even if filled is true; an
// unknown one falls back to FILLED or INVALID_REPLY. The view returned points into the static
// list, not into code, whose string is destroyed on return.
std::string_view prefill_code(const Value& reply, bool filled) {
  static constexpr std::array<std::string_view, 4> known = {"PAGE_CONTEXT_UNAVAILABLE", "PAGE_CONTEXT_TIMEOUT",
                                                            "INVALID_PARAMS", "PREFILL_FAILED"};
  if (const auto code = string_at(reply, {"error", "code"})) {
    if (const auto found = std::ranges::find(known, *code); found != known.end()) return *found;
  }
  return filled ? "FILLED" : "INVALID_REPLY";
}

void log_prefill_reply(const SessionContext& session, const Value& reply, const std::string& request_id) {
  const bool filled = is_true(find_path(reply, {"ok"})) && is_true(find_path(reply, {"data", "filled"}));
  session_log(session, LogLevel::Info, events::prefill_reply(request_id, filled, prefill_code(reply, filled)));
}

void log_task_reply(const SessionContext& session, const Value& reply, const std::string& request_id,
                    std::string_view action) {
  const bool ok = is_true(find_path(reply, {"ok"}));
  // The count sits under data on success and under error on failure, so a task that stopped
  // partway can still report it: ok false with error.submittedCount 3 logs 3.
  const auto submitted = ok ? count_at(reply, {"data", "submittedCount"}) : count_at(reply, {"error", "submittedCount"});
  session_log(session, LogLevel::Info,
              events::task_reply(action, request_id, ok, official_error_code(reply), submitted));
}

}  // namespace

// Offers one reply to the pre-fill slot, then to the cloud tasks, then to the desktop queries, and
// stops at the first that takes it. Problems are logged and not returned, so one bad reply does
// not end the input loop.
void handle_official_reply(const SessionContext& session, PrefillSlot& slot, std::span<const std::uint8_t> frame) {
  auto parsed = desktop_core::json::parse(
      std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
  if (!parsed) {
    session_log(session, LogLevel::Warn, events::reply_rejected_invalid_json());
    return;
  }
  const Value& reply = *parsed;
  // Read before the profile check so that a rejection there can still name the request.
  const std::string request_id = log_request_id(reply);
  // A browser folder that no longer maps to the session's profile must not
  // feed answers into that profile's rows.
  if (!profile_still_matches(session)) {
    session_log(session, LogLevel::Warn, events::reply_rejected(request_id, "managed_browser_profile_unresolved"));
    return;
  }

  // The type is tested first, so a reply of another type leaves the slot untouched. A missing type
  // compares unequal to the text.
  if (string_at(reply, {"type"}) == "query_result" && slot.take_if(request_id)) {
    log_prefill_reply(session, reply, request_id);
    return;
  }

  // There are three outcomes: an action name means a task took the reply, an empty value means it
  // belongs to no task, and an error means the store failed. The last two both go on to the query
  // store below.
  auto task = desktop_core::store_dispatch_result(session.state_path, session.connection_id, reply);
  if (task && *task) {
    log_task_reply(session, reply, request_id, **task);
    return;
  }
  if (!task) session_log(session, LogLevel::Warn, events::task_receipt_failed(local_state_reason(task.error())));

  if (auto stored = desktop_core::store_plugin_query_result(session.state_path, session.connection_id, reply);
      !stored) {
    session_log(session, LogLevel::Warn, events::reply_rejected(request_id, local_state_reason(stored.error())));
    return;
  }
  // Logged after the store succeeded, so this line means the answer was saved, even when the reply
  // itself says ok false.
  session_log(session, LogLevel::Info,
              events::reply_received(request_id, is_true(find_path(reply, {"ok"})), official_error_code(reply),
                                     flag_at(reply, {"data", "loggedIn"})));
}

// Runs the request loop on a second thread while the calling thread reads input until it closes or
// fails. Both threads use session and slot, which must stay alive until the join.
desktop_core::Result<void> run_official_worker(const SessionContext& session, PrefillSlot& slot) {
  StopSignal stop;
  std::atomic<bool> loop_stopped_unexpectedly{false};
  desktop_core::Result<void> loop_result{};
  // The loop's result is read only after the join.
  std::thread loop([&]() noexcept {
    // An exception leaving a thread's function would terminate the process, so it is turned into a
    // flag that is examined after the join.
    try {
      loop_result = official_request_loop(session, slot, stop);
    } catch (...) {
      loop_stopped_unexpectedly = true;
    }
  });

  std::optional<platform::IoError> input_error;
  bool input_stopped_unexpectedly = false;
  // Exceptions are caught here so that control reaches the close and join below; destroying a
  // std::thread that is still joinable terminates the process.
  try {
    for (;;) {
      auto message = read_native_message();
      if (!message) {
        session_log(session, LogLevel::Warn, events::port_input_failed(message.error().kind));
        // The kind is logged first, since the error is moved away here.
        input_error = std::move(message.error());
        break;
      }
      if (std::holds_alternative<EndOfInput>(*message)) {
        session_log(session, LogLevel::Info, events::port_input_closed());
        break;
      }
      handle_official_reply(session, slot, std::get<std::vector<std::uint8_t>>(*message));
    }
  } catch (...) {
    input_stopped_unexpectedly = true;
  }

  // The signal is closed before the join, because the join waits for a loop that learns from this
  // signal that it should end.
  stop.close();
  loop.join();
  // An unexpected stop on either side outranks a read error, and a read error outranks the loop's
  // own result. Plain end of input is not an error, so the loop's result decides in that case.
  if (loop_stopped_unexpectedly || input_stopped_unexpectedly) {
    session_log(session, LogLevel::Error, events::port_worker_failed());
    return std::unexpected(desktop_core::DesktopError::filesystem(
        platform::IoError::custom(platform::IoKind::Other, std::string(worker_stopped_text))));
  }
  if (input_error) return std::unexpected(desktop_core::DesktopError::filesystem(std::move(*input_error)));
  return loop_result;
}

}  // namespace native_host
