// The whole life of one host process.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "desktop_core/error.hpp"
#include "platform/io_error.hpp"

namespace native_host {

// What run_host can end with: a plain text, an I/O error or a core error.
// Every error that ends the host converts here, once, so each step can
// propagate its own error unchanged (ZARN_TRY).
struct HostError {
  HostError(std::string text) : error(std::move(text)) {}
  HostError(const char* text) : error(std::string(text)) {}
  HostError(platform::IoError io) : error(std::move(io)) {}
  HostError(desktop_core::DesktopError core) : error(std::move(core)) {}

  std::variant<std::string, platform::IoError, desktop_core::DesktopError> error;
  // The stderr rendering after "Error: ": a quoted text, the I/O error's
  // debug form, or the core error's debug form.
  std::string render() const;
};

using HostResult = std::expected<void, HostError>;

HostResult run_host(const std::vector<std::string>& args);

// "<pid>-SystemTime { intervals: <100-ns count since 1601> }": opaque, never parsed.
std::string make_connection_id();

}  // namespace native_host
