// The registered route from the origin check to the end of its session: the
// browser and profile are resolved once, the plug-in query port opened, and
// the two threads run; the log lines every part of the session shares live
// here too, so each thread writes them the same way.
#include "native_host/registered_route.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "desktop_core/connection.hpp"
#include "desktop_core/json.hpp"
#include "desktop_core/plugin_port.hpp"
#include "desktop_core/state.hpp"
#include "desktop_core/uuid.hpp"
#include "native_host/browser.hpp"
#include "native_host/diagnostics.hpp"
#include "native_host/official_worker.hpp"
#include "platform/clock.hpp"

namespace native_host {

// Maps an error to a fixed word for the log, so the error's own text, which may hold paths, is not
// what gets written. A code without a case falls to local_state_error; a new ErrorCode therefore
// needs its own line here to be told apart in the log.
std::string_view local_state_reason(const desktop_core::DesktopError& error) noexcept {
  using desktop_core::ErrorCode;
  switch (error.code()) {
    case ErrorCode::Database: return "local_database_unavailable";
    case ErrorCode::Filesystem: return "local_io_error";
    case ErrorCode::NoDataDirectory:
    case ErrorCode::UnknownApplication: return "state_directory_unavailable";
    case ErrorCode::Clock: return "system_clock_unavailable";
    case ErrorCode::PluginQueryOffline: return "port_registration_expired";
    case ErrorCode::PluginQueryStale: return "stale_or_mismatched_message";
    default: return "local_state_error";
  }
}

// Builds the common prefix of a session's log lines. A profile id that is not a hyphenated UUID
// prints as "-", and the connection id is written as a JSON string, so quotes or line breaks in it
// are escaped: an id abc gives connection="abc". The browser and event texts go in as they are, so
// callers must pass single-line text.
std::string session_line(std::string_view profile_id, std::string_view connection_id, std::string_view browser,
                         std::string_view event) {
  return fmt::format("profile={} connection={} browser={} {}",
                     desktop_core::is_hyphenated_uuid(profile_id) ? profile_id : std::string_view("-"),
                     desktop_core::json::write(desktop_core::json::Value(std::string(connection_id))), browser,
                     event);
}

// Diagnostics are set up before the first log line. A refused origin returns before the session
// starts, so its log has host_started and host_rejected but no host_exited.
HostResult run_registered_route(const std::optional<std::string>& origin, std::string_view allowed_origin) {
  init_host_diagnostics();
  const auto started = platform::SteadyClock::now();
  host_log(LogLevel::Info, events::host_started());
  if (!origin) {
    host_log(LogLevel::Warn, events::host_rejected("missing_extension_origin"));
    return std::unexpected(HostError("missing extension origin"));
  }
  // Compared as exact text, with no normalizing: a difference in case or a missing final slash is
  // a mismatch.
  if (*origin != allowed_origin) {
    host_log(LogLevel::Warn, events::host_rejected("extension_origin_mismatch"));
    return std::unexpected(HostError("unsupported extension origin"));
  }
  HostResult result = run_official_session();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(platform::SteadyClock::now() - started);
  host_log(LogLevel::Info, events::host_exited(result.has_value(), static_cast<std::uint64_t>(elapsed.count())));
  return result;
}

// Until the port is registered there is nothing to clean up, so failures return at once.
// Afterwards the outcome is kept in result, so that the clean-up and the exit observation run
// whatever the worker returned.
HostResult run_official_session() {
  auto state_path = desktop_core::state_database_path();
  // A failed path lookup is carried into the store's result, so the one test below reports both
  // failures.
  auto store = state_path ? desktop_core::open_state_database(*state_path)
                          : desktop_core::Result<desktop_core::StateStore>(std::unexpected(state_path.error()));
  if (!store) {
    host_log(LogLevel::Warn, events::host_rejected(local_state_reason(store.error())));
    return std::unexpected(std::move(store.error()));
  }

  auto browser = resolve_managed_browser();
  if (!browser) {
    const std::string_view reason = reason_text(browser.error());
    host_log(LogLevel::Warn, events::browser_process_unresolved(reason));
    return std::unexpected(HostError{platform::IoError::custom(
        platform::IoKind::Other, fmt::format("missing managed browser process ({})", reason))});
  }
  // The profile is found through the browser's data folder, which is why the browser has to be
  // resolved first.
  auto profile = find_managed_profile(store->path, browser->user_data_dir);
  if (!profile) {
    host_log(LogLevel::Warn, events::browser_profile_unresolved(browser->pid));
    return std::unexpected(HostError("missing managed browser profile"));
  }

  // The browser and profile are moved from here, so later code must read them through the session.
  // It is const because profile_still_matches compares fresh lookups with the profile as it was
  // resolved at the start.
  const SessionContext session{store->path, make_connection_id(), std::move(*browser), std::move(*profile)};
  session_log(session, LogLevel::Info, events::browser_resolved(session.browser.pid));
  // Standard input is read by the input thread alone, standard output
  // written by the request loop alone (under the framing's output lock).
  PrefillSlot slot;

  // Starts as success and is replaced on both branches below.
  desktop_core::Result<void> result{};
  if (auto registered = desktop_core::register_plugin_port(session.state_path, session.connection_id,
                                                           session.profile.profile_id);
      !registered) {
    session_log(session, LogLevel::Warn, events::port_rejected(local_state_reason(registered.error())));
    result = std::unexpected(std::move(registered.error()));
  } else {
    session_log(session, LogLevel::Info, events::port_opened());
    auto worked = run_official_worker(session, slot);
    // Runs after a failed worker too. The request loop makes the same call when it invalidates the
    // port, so this can be the second removal for one connection.
    auto removed = desktop_core::remove_connection(session.state_path, session.connection_id);
    if (!removed) {
      session_log(session, LogLevel::Warn, events::port_cleanup_failed(local_state_reason(removed.error())));
    }
    // True only if both steps succeeded: a worker that ended well with a failed removal logs
    // false, and the removal's error becomes the result.
    session_log(session, LogLevel::Info, events::port_closed(worked.has_value() && removed.has_value()));
    // The worker's error wins over the clean-up's.
    result = !worked ? std::move(worked) : std::move(removed);
  }

  // Observed after the port is closed and for the log alone; it does not change the result.
  session_log(session, LogLevel::Info,
              events::browser_observed_at_exit(session.browser.pid,
                                               observation_text(observe_browser_at_exit(session.browser))));
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

void session_log(const SessionContext& session, LogLevel level, std::string_view event) {
  host_log(level, session_line(session.profile.profile_id, session.connection_id, session.profile.browser, event));
}

// Looks the profile up again by the browser's folder and compares the whole record with the one in
// the session. A lookup that finds nothing compares unequal, so a removed profile counts as
// changed and the request loop closes the port.
bool profile_still_matches(const SessionContext& session) {
  return find_managed_profile(session.state_path, session.browser.user_data_dir) == session.profile;
}

// Returns the request id only when it is a string holding a hyphenated UUID, otherwise "-", so
// arbitrary text from a message stays out of the log. The pre-fill slot is filled with this result
// as well, so a valid id must come back unchanged.
std::string log_request_id(const desktop_core::json::Value& message) {
  const auto* id = desktop_core::json::find_path(message, {"requestId"});
  if (id && id->is_string() && desktop_core::is_hyphenated_uuid(id->get_ref<const std::string&>())) {
    return id->get<std::string>();
  }
  return "-";
}

// Reduces a reply to one known word. A known error code is looked for first and wins over the ok
// flag: ok true with TOKEN_EXPIRED gives TOKEN_EXPIRED. An unlisted code is passed over, and ok
// alone then decides between OK and UNRECOGNIZED. The returned view points at static text, so it
// may outlive the reply.
std::string_view official_error_code(const desktop_core::json::Value& reply) {
  // The size is written out and must grow with the list; a spare slot would be an empty name that
  // matches an empty code.
  static constexpr std::array<std::string_view, 12> known = {
      "INVALID_PARAMS",       "TEMU_NOT_LOGGED_IN",    "MALL_MISMATCH", "PAGE_CONTEXT_UNAVAILABLE",
      "PAGE_CONTEXT_TIMEOUT", "FILTER_CONFIG_QUERY_FAILED", "UPLOAD_FAILED", "UPLOAD_RESULT_UNKNOWN",
      "SHOP_CONTEXT_MISMATCH", "TOKEN_EXPIRED",        "SYNC_SETTING_FAILED", "SYNC_FAILED",
  };
  if (const auto* code = desktop_core::json::find_path(reply, {"error", "code"}); code && code->is_string()) {
    if (const auto found = std::ranges::find(known, code->get_ref<const std::string&>()); found != known.end()) {
      return *found;
    }
  }
  const auto* ok = desktop_core::json::find_path(reply, {"ok"});
  // The type is tested before the value is read, so ok given as 1 or "true" is not taken for
  // success.
  return ok && ok->is_boolean() && ok->get<bool>() ? "OK" : "UNRECOGNIZED";
}

}  // namespace native_host
