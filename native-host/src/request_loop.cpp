// The request loop of the official session: keeps the plug-in query port
// alive, watches that the browser still runs the session's profile, and
// writes at most one desktop question, one cloud task and one pre-fill
// request per pass. It is the session's only writer of standard output.

#include <algorithm>
#include <array>

#include "desktop_core/connection.hpp"
#include "desktop_core/cloud_tasks.hpp"
#include "desktop_core/dispatch.hpp"
#include "desktop_core/plugin_port.hpp"
#include "desktop_core/state.hpp"
#include "native_host/framing.hpp"
#include "native_host/request_loop.hpp"
#include "platform/secret.hpp"

namespace native_host {
namespace {

using desktop_core::json::find_path;
using desktop_core::json::Value;
using PassEnd = std::optional<desktop_core::Result<void>>;

constexpr std::chrono::milliseconds pass_interval{300};
constexpr std::int64_t profile_check_seconds = 2;
constexpr std::int64_t prefill_reply_seconds = 15;
constexpr std::size_t max_logged_id_digits = 24;

// Monotonic intervals count in whole elapsed seconds.
std::int64_t whole_seconds_since(platform::SteadyClock::time_point since) {
  return std::chrono::duration_cast<std::chrono::seconds>(platform::SteadyClock::now() - since).count();
}

PassEnd end_with(desktop_core::Result<void> result) { return PassEnd(std::move(result)); }
PassEnd end_with(desktop_core::DesktopError error) { return PassEnd(std::unexpected(std::move(error))); }

// A write that fails on the stream ends the loop. A frame too large for the
// browser was refused before anything reached the stream (InvalidData): only
// that one item is lost and the port stays open.
enum class Write { Written, Refused, Failed };
Write classify(const platform::IoResult<void>& written) {
  if (written) return Write::Written;
  return written.error().kind == platform::IoKind::InvalidData ? Write::Refused : Write::Failed;
}

// Secrets in a message that has been written do not outlive it in memory.
void wipe_secret_members(Value& message) noexcept {
  if (!message.is_object()) return;
  const auto data = message.find("data");
  if (data == message.end() || !data->is_object()) return;
  for (const std::string_view key : {"token", "password"}) {
    const auto found = data->find(key);
    if (found == data->end() || !found->is_string()) continue;
    auto& text = found->get_ref<std::string&>();
    platform::secure_wipe(text.data(), text.size());
  }
}

std::string_view question_action(const Value& question) {
  static constexpr std::array<std::string_view, 4> known = {"CHECK_TEMU_LOGIN", "GET_TEMU_SHOPS",
                                                            "GET_COMPLIANCE_FILTER_CONFIG",
                                                            "GET_COMPLIANCE_CATEGORIES"};
  const Value* action = find_path(question, {"action"});
  if (action && action->is_string()) {
    if (const auto found = std::ranges::find(known, action->get_ref<const std::string&>()); found != known.end()) {
      return *found;
    }
  }
  return "unknown";
}

// Subject and mall ids reach the log only as 1 to 24 ASCII digits.
std::string logged_id(const Value& message, std::string_view key) {
  const Value* id = find_path(message, {"data", key});
  if (!id || !id->is_string()) return "-";
  const auto& text = id->get_ref<const std::string&>();
  const bool digits = !text.empty() && text.size() <= max_logged_id_digits &&
                      std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  return digits ? text : "-";
}

std::optional<std::uint64_t> array_length(const Value& message, std::initializer_list<std::string_view> path) {
  const Value* found = find_path(message, path);
  if (!found || !found->is_array()) return std::nullopt;
  return found->size();
}

bool is_string_at(const Value& message, std::initializer_list<std::string_view> path) {
  const Value* found = find_path(message, path);
  return found && found->is_string();
}

std::string cloud_task_sent(const Value& message) {
  const std::string request_id = log_request_id(message);
  const Value* action = find_path(message, {"action"});
  if (action && action->is_string() && action->get_ref<const std::string&>() == desktop_core::sync_overview_action) {
    return events::overview_sent(request_id, logged_id(message, "subjectId"), logged_id(message, "mallId"));
  }
  return events::compliance_sent(request_id, logged_id(message, "subjectId"), logged_id(message, "mallId"),
                                 array_length(message, {"data", "complianceTemplate"}),
                                 array_length(message, {"data", "conditions", "spu_id_list"}),
                                 is_string_at(message, {"data", "conditionSnapshot"}),
                                 is_string_at(message, {"data", "token"}));
}

}  // namespace

OfficialRequestLoop::OfficialRequestLoop(const SessionContext& session, PrefillSlot& slot)
    : session_(session), slot_(slot), last_profile_check_(platform::SteadyClock::now()) {}

bool OfficialRequestLoop::recheck_profile() {
  if (!profile_still_matches(session_)) return false;
  last_profile_check_ = platform::SteadyClock::now();
  return true;
}

// The connection no longer serves its profile, or the desktop is gone: its
// rows go now rather than when they expire.
PassEnd OfficialRequestLoop::invalidate() {
  return end_with(desktop_core::remove_connection(session_.state_path, session_.connection_id));
}

PassEnd OfficialRequestLoop::pass() {
  if (whole_seconds_since(last_profile_check_) >= profile_check_seconds && !recheck_profile()) {
    session_log(session_, LogLevel::Warn, events::port_invalidated());
    return invalidate();
  }

  auto question = desktop_core::poll_plugin_port(session_.state_path, session_.connection_id);
  if (!question) {
    const desktop_core::DesktopError& error = question.error();
    if (error != desktop_core::ErrorCode::PluginQueryOffline) {
      session_log(session_, LogLevel::Warn, events::port_poll_failed(local_state_reason(error)));
      return end_with(error);
    }
    // The port expired (a machine that slept, say) or was purged: open it
    // again while the browser still runs the session's profile.
    if (!recheck_profile()) {
      session_log(session_, LogLevel::Warn, events::port_poll_failed(local_state_reason(error)));
      return end_with(error);
    }
    if (auto registered = desktop_core::register_plugin_port(session_.state_path, session_.connection_id,
                                                             session_.profile.profile_id);
        !registered) {
      session_log(session_, LogLevel::Warn, events::port_rejected(local_state_reason(registered.error())));
      return end_with(std::move(registered.error()));
    }
    session_log(session_, LogLevel::Info, events::port_reopened());
    return std::nullopt;
  }
  if (*question) {
    if (auto end = send_question(**question)) return end;
  }
  if (auto end = send_cloud_task()) return end;
  return send_prefill();
}

PassEnd OfficialRequestLoop::send_question(const Value& question) {
  const std::string request_id = log_request_id(question);
  const std::string_view action = question_action(question);
  if (!recheck_profile()) {
    session_log(session_, LogLevel::Warn, events::port_invalidated_query(request_id, action));
    return invalidate();
  }
  const auto written = write_native_message(question);
  switch (classify(written)) {
    case Write::Written:
      session_log(session_, LogLevel::Info, events::query_sent(request_id, action));
      return std::nullopt;
    case Write::Refused:
      // The question stays marked sent; the desktop's wait for it times out.
      session_log(session_, LogLevel::Warn, events::query_send_failed(request_id, action, written.error().kind));
      return std::nullopt;
    case Write::Failed:
      session_log(session_, LogLevel::Warn, events::query_send_failed(request_id, action, written.error().kind));
      return end_with(desktop_core::DesktopError::filesystem(written.error()));
  }
  return std::nullopt;
}

PassEnd OfficialRequestLoop::send_cloud_task() {
  auto delivery = desktop_core::next_dispatch_delivery(session_.state_path, session_.connection_id);
  if (!delivery) return end_with(std::move(delivery.error()));
  if (!*delivery) return std::nullopt;
  Value& message = **delivery;
  // The row is marked delivered already; a task that cannot be sent now is
  // left to the desktop's stall and cancel handling.
  if (!recheck_profile()) return invalidate();
  if (!desktop_core::require_desktop_running(session_.state_path)) return invalidate();
  const auto written = write_native_message(message);
  const Write outcome = classify(written);
  const std::string sent = outcome == Write::Written ? cloud_task_sent(message) : std::string();
  wipe_secret_members(message);
  switch (outcome) {
    case Write::Written:
      session_log(session_, LogLevel::Info, sent);
      return std::nullopt;
    case Write::Refused: return std::nullopt;
    case Write::Failed: return end_with(desktop_core::DesktopError::filesystem(written.error()));
  }
  return std::nullopt;
}

PassEnd OfficialRequestLoop::send_prefill() {
  if (const auto pending = slot_.pending()) {
    if (whole_seconds_since(pending->sent) < prefill_reply_seconds) return std::nullopt;
    // A reply that comes now is no longer taken for a pre-fill reply.
    if (slot_.take_if(pending->request_id)) {
      session_log(session_, LogLevel::Warn, events::prefill_timeout(pending->request_id));
    }
  }
  auto question = take_login_prefill(session_);
  if (!question) return std::nullopt;
  const std::string request_id = log_request_id(*question);
  // Filled before the write, so a quick reply finds its request.
  slot_.fill(request_id, platform::SteadyClock::now());
  const auto written = write_native_message(*question);
  wipe_secret_members(*question);
  switch (classify(written)) {
    case Write::Written:
      session_log(session_, LogLevel::Info, events::prefill_sent(request_id));
      return std::nullopt;
    case Write::Refused: return std::nullopt;  // the slot times out like an unanswered request
    case Write::Failed: return end_with(desktop_core::DesktopError::filesystem(written.error()));
  }
  return std::nullopt;
}

desktop_core::Result<void> official_request_loop(const SessionContext& session, PrefillSlot& slot,
                                                 const StopSignal& stop) {
  OfficialRequestLoop loop(session, slot);
  while (stop.wait_for(pass_interval) == StopSignal::Wait::Timeout) {
    if (auto end = loop.pass()) return std::move(*end);
  }
  return {};
}

}  // namespace native_host
