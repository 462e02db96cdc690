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
#include "desktop_core/session.hpp"
#include "desktop_core/state.hpp"
#include "desktop_core/try.hpp"

namespace driver {

using Args = std::span<const std::string>;
// What a failed command prints as {"error": text}. Each error type a command
// meets converts here, once, so handlers propagate any of them unchanged.
struct DriverError {
  std::string text;
  std::string detail;  // the layer below's own words, written to stderr
  DriverError(std::string message) : text(std::move(message)) {}
  DriverError(const char* message) : text(message) {}
  DriverError(const desktop_core::DesktopError& error) : text(error.message()), detail(error.debug()) {}
  DriverError(const desktop_core::json::ParseError& error) : text(error.message) {}
  DriverError(const desktop_core::SessionReadError& error) : text(error.reason) {}
};

template <class T>
using Expected = std::expected<T, DriverError>;

// The result to print, nothing when the command printed its line itself, or
// the error printed as {"error": text}.
using Outcome = Expected<std::optional<desktop_core::json::Ordered>>;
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

std::string to_hex(std::span<const std::uint8_t> bytes);
Expected<std::vector<std::uint8_t>> from_hex(std::string_view text);
Expected<std::int64_t> to_int64(std::string_view text);

}  // namespace driver
