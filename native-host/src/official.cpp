/*
 * Runs the registered route: it checks the calling extension's origin, opens the state database,
 * resolves the managed browser and then its profile, and logs how each step ended. The order
 * matters, because the profile lookup needs both the open store and the browser's data folder.
 * Failures are logged as short reason words and returned as a HostError.
 */
#include "native_host/official.hpp"

#include <chrono>

#include <fmt/format.h>

#include "desktop_core/json.hpp"
#include "desktop_core/state.hpp"
#include "desktop_core/uuid.hpp"
#include "native_host/browser.hpp"
#include "native_host/diagnostics.hpp"
#include "platform/clock.hpp"

namespace native_host {

// Turns an error into a fixed word for the log, so the error's own message stays out of it. Codes
// not listed become local_state_error. The reply handler of the worker uses the same words.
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

// A profile id that is not a hyphenated UUID is printed as a dash. The connection id contains
// spaces and braces, so it is written as a quoted JSON string to stay one field, as in
// connection="41-SystemTime { intervals: 9 }".
std::string session_line(std::string_view profile_id, std::string_view connection_id, std::string_view browser,
                         std::string_view event) {
  return fmt::format("profile={} connection={} browser={} {}",
                     desktop_core::is_hyphenated_uuid(profile_id) ? profile_id : std::string_view("-"),
                     desktop_core::json::write(desktop_core::json::Value(std::string(connection_id))), browser,
                     event);
}

// A refused origin returns after a host_rejected line, without host_exited; that line is written
// once run_official_session has returned.
HostResult run_registered_route(const std::optional<std::string>& origin, std::string_view allowed_origin) {
  init_host_diagnostics();
  const auto started = platform::SteadyClock::now();
  host_log(LogLevel::Info, events::host_started());
  if (!origin) {
    host_log(LogLevel::Warn, events::host_rejected("missing_extension_origin"));
    return std::unexpected(HostError{std::string("missing extension origin")});
  }
  // This is an exact string comparison, so an origin that lacks just the closing slash is refused.
  if (*origin != allowed_origin) {
    host_log(LogLevel::Warn, events::host_rejected("extension_origin_mismatch"));
    return std::unexpected(HostError{std::string("unsupported extension origin")});
  }
  // The result is kept rather than returned at once, so the exit line can record success or
  // failure and the elapsed milliseconds.
  HostResult result = run_official_session();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(platform::SteadyClock::now() - started);
  host_log(LogLevel::Info, events::host_exited(result.has_value(), static_cast<std::uint64_t>(elapsed.count())));
  return result;
}

// The session up to the point where it knows its browser and profile; the
// port, the worker and the request loop build on what is resolved here.
HostResult run_official_session() {
  auto state_path = desktop_core::state_database_path();
  // A failure to find the path is carried into store, so both failures share the one branch below.
  auto store = state_path ? desktop_core::open_state_database(*state_path)
                          : desktop_core::Result<desktop_core::StateStore>(std::unexpected(state_path.error()));
  if (!store) {
    // The reason must be taken before the error is moved into the HostError on the next line.
    host_log(LogLevel::Warn, events::host_rejected(local_state_reason(store.error())));
    return std::unexpected(HostError{std::move(store.error())});
  }

  auto browser = resolve_managed_browser();
  if (!browser) {
    const std::string_view reason = reason_text(browser.error());
    host_log(LogLevel::Warn, events::browser_process_unresolved(reason));
    return std::unexpected(HostError{platform::IoError::custom(
        platform::IoKind::Other, fmt::format("missing managed browser process ({})", reason))});
  }
  auto profile = find_managed_profile(store->path, browser->user_data_dir);
  if (!profile) {
    host_log(LogLevel::Warn, events::browser_profile_unresolved(browser->pid));
    return std::unexpected(HostError{std::string("missing managed browser profile")});
  }

  const std::string connection_id = make_connection_id();
  // Defined only here because each line names the profile and connection, which are not known
  // earlier; the failures above go through host_log directly. It captures by reference, so it must
  // not outlive this function.
  const auto log = [&](LogLevel level, const std::string& event) {
    host_log(level, session_line(profile->profile_id, connection_id, profile->browser, event));
  };
  log(LogLevel::Info, events::browser_resolved(browser->pid));
  log(LogLevel::Info, events::browser_observed_at_exit(browser->pid, observation_text(observe_browser_at_exit(*browser))));
  return {};
}

}  // namespace native_host
