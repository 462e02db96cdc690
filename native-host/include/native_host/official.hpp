// The registered route: the one origin the registration file allows, served
// by the official session inside a managed browser profile.
//
// The session keeps a plug-in query port row alive for its connection and
// runs two threads: the input thread reads the extension's replies and
// stores them, the request loop writes the desktop's questions, the queued
// cloud tasks and log-in pre-fills to the extension every 300 ms.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop_core/error.hpp"
#include "desktop_core/json.hpp"
#include "native_host/browser.hpp"
#include "native_host/diagnostics.hpp"
#include "native_host/dispatcher.hpp"
#include "native_host/host.hpp"
#include "platform/clock.hpp"

namespace native_host {

// Installs diagnostics, logs the start, checks the caller's origin against
// the allowed one, runs the official session and logs its end.
HostResult run_registered_route(const std::optional<std::string>& origin, std::string_view allowed_origin);

// The session of one connection of the official extension.
HostResult run_official_session();

// How a core error shows in the session's log lines ("local_io_error", ...).
std::string_view local_state_reason(const desktop_core::DesktopError& error) noexcept;

// "profile=<uuid or -> connection=<JSON-quoted id> browser=<browser> <event>".
std::string session_line(std::string_view profile_id, std::string_view connection_id, std::string_view browser,
                         std::string_view event);

// What both threads of a session share, read-only.
struct SessionContext {
  std::filesystem::path state_path;
  std::string connection_id;
  ManagedBrowser browser;
  ManagedProfile profile;
};

// A session log line, with the session's prefix.
void session_log(const SessionContext& session, LogLevel level, std::string_view event);

// The browser's folder still maps to the profile the session started with.
bool profile_still_matches(const SessionContext& session);

// The request id a log line may show: the message's `requestId` when it is a
// hyphenated UUID text, else "-" (the extension's texts never reach the log
// unfiltered).
std::string log_request_id(const desktop_core::json::Value& message);

// The code a reply log line shows: one of the twelve known `error.code`s,
// else "OK" for `ok` true, else "UNRECOGNIZED".
std::string_view official_error_code(const desktop_core::json::Value& reply);

// The one log-in pre-fill request in flight: its log request id and when it
// was sent. The request loop fills it, the input thread takes it when the
// reply comes, the loop empties it when the reply is overdue. The lock is
// held for moves and comparisons only, never across a wait.
class PrefillSlot {
 public:
  using Instant = platform::SteadyClock::time_point;
  struct Pending {
    std::string request_id;
    Instant sent;
  };

  // Empties the slot when the request pending is the one of this id; false
  // when there was none (another thread took it first).
  bool take_if(std::string_view request_id) noexcept;
  std::optional<Pending> pending() const;
  void fill(std::string request_id, Instant sent) noexcept;

 private:
  mutable std::mutex mutex_;
  std::optional<Pending> pending_;
};

// The log-in pre-fill due for the session's profile, as the question to
// send; nothing when none is due or anything on the way fails (a failure
// after the request was consumed loses the request).
std::optional<desktop_core::json::Value> take_login_prefill(const SessionContext& session);

// Handles one frame from the extension on the input thread: a pre-fill
// reply is logged, a task reply or a query reply stored; everything else is
// logged and dropped. Never fails.
void handle_official_reply(const SessionContext& session, PrefillSlot& slot, std::span<const std::uint8_t> frame);

// The sending half: one pass every 300 ms until the signal closes or the
// connection can no longer be served.
class OfficialRequestLoop {
 public:
  OfficialRequestLoop(const SessionContext& session, PrefillSlot& slot);
  // Nothing while the loop goes on; otherwise how it ended.
  std::optional<desktop_core::Result<void>> pass();

 private:
  bool recheck_profile();
  std::optional<desktop_core::Result<void>> invalidate();
  std::optional<desktop_core::Result<void>> send_question(const desktop_core::json::Value& question);
  std::optional<desktop_core::Result<void>> send_cloud_task();
  std::optional<desktop_core::Result<void>> send_prefill();

  const SessionContext& session_;
  PrefillSlot& slot_;
  platform::SteadyClock::time_point last_profile_check_;
};

desktop_core::Result<void> official_request_loop(const SessionContext& session, PrefillSlot& slot,
                                                 const StopSignal& stop);

// Both threads, from the first read of standard input to its end (or
// failure); the request loop ends at the latest one wait after that.
desktop_core::Result<void> run_official_worker(const SessionContext& session, PrefillSlot& slot);

}  // namespace native_host
