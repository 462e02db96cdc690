// The registered route: the one origin the registration file allows, served
// by the official session inside a managed browser profile. Wherever a name
// says "official" it means this route's extension and session.
//
// The session keeps a plug-in query port row alive for its connection and
// runs two threads: the input thread (official_worker.hpp) reads the
// extension's replies and stores them, the request loop (request_loop.hpp)
// writes the desktop's questions, the queued cloud tasks and log-in
// pre-fills (prefill.hpp) to the extension every 300 ms.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_core/error.hpp"
#include "desktop_core/json.hpp"
#include "native_host/browser.hpp"
#include "native_host/diagnostics.hpp"
#include "native_host/host.hpp"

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

}  // namespace native_host
