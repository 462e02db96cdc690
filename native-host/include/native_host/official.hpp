// The registered route: the one origin the registration file allows, served
// by the official session inside a managed browser profile.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop_core/error.hpp"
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

}  // namespace native_host
