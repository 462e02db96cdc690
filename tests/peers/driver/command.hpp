// The desktop driver plays the desktop program for tests: one command per
// desktop-core operation, each printing one JSON line. A new command is one
// entry in a Registrar list in any source file of this folder.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_core/error.hpp"
#include "desktop_core/json.hpp"
#include "desktop_core/state.hpp"

namespace driver {

using Args = std::span<const std::string>;
// The result to print, nothing when the command printed its line itself, or
// the error text printed as {"error": text}.
using Outcome = std::expected<std::optional<desktop_core::json::Ordered>, std::string>;
using Handler = Outcome (*)(Args args);

struct Command {
  std::string_view name;
  std::string_view usage;  // the arguments, for the usage text
  std::size_t min_args;
  std::size_t max_args;
  Handler run;
};

struct Registrar {
  Registrar(std::initializer_list<Command> commands);
};

const std::vector<Command>& all_commands();

void print_line(const desktop_core::json::Ordered& value);

// The state database as the programs find it (HOME / XDG_* decide), opened
// with its schema, as the desktop program does at start.
desktop_core::Result<desktop_core::StateStore> open_store();

inline std::string error_text(const desktop_core::DesktopError& error) { return std::string(error.message()); }
inline std::string error_text(const std::string& text) { return text; }
// Read errors that carry their text (json::ParseError, SessionReadError, ...).
template <class E>
  requires requires(const E& e) { std::string(e.message); }
std::string error_text(const E& error) {
  return std::string(error.message);
}
template <class E>
  requires requires(const E& e) { std::string(e.reason); }
std::string error_text(const E& error) {
  return std::string(error.reason);
}

// Unwraps an expected value inside a handler, or returns its error text.
#define DRIVER_TRY(var, expr)                                                          \
  auto var##_result = (expr);                                                          \
  if (!var##_result) return std::unexpected(::driver::error_text(var##_result.error())); \
  auto& var = *var##_result

std::string to_hex(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, std::string> from_hex(std::string_view text);
std::expected<std::int64_t, std::string> to_int64(std::string_view text);

}  // namespace driver
