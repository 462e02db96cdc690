/*
 * Runs one driver command per process. Registrar objects fill the registry at startup; main then
 * finds the named command, checks its argument count and calls its handler. Success exits with 0,
 * a failed command prints its error as JSON and exits with 1, and a bad command line shows the
 * usage text and exits with 2.
 */
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "command.hpp"

namespace driver {
namespace {

std::vector<Command>& registry() {
  // Created on first use, so Registrars in other files may run in whatever order.
  static std::vector<Command> commands;
  return commands;
}

int usage() {
  std::string text = "usage: shopdesk-driver COMMAND [ARGS]\n";
  for (const auto& command : all_commands()) text += fmt::format("  {} {}\n", command.name, command.usage);
  std::fputs(text.c_str(), stderr);
  return 2;
}

}  // namespace

Registrar::Registrar(std::initializer_list<Command> commands) {
  registry().insert(registry().end(), commands.begin(), commands.end());
}

const std::vector<Command>& all_commands() { return registry(); }

void print_line(const desktop_core::json::Ordered& value) {
  std::string line = desktop_core::json::write(value);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace driver

int main(int argc, char** argv) {
  if (argc < 2) return driver::usage();
  std::string_view name = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  for (const auto& command : driver::all_commands()) {
    if (command.name != name) continue;
    if (args.size() < command.min_args || args.size() > command.max_args) return driver::usage();
    auto outcome = command.run(args);
    if (outcome) {
      // An empty result means the handler printed its own line, as hold-lock does.
      if (*outcome) driver::print_line(**outcome);
      return 0;
    }
    driver::print_line(desktop_core::json::Ordered{{"error", outcome.error().text}});
    if (const auto& detail = outcome.error().detail; !detail.empty()) std::fputs((detail + "\n").c_str(), stderr);
    return 1;
  }
  return driver::usage();
}
