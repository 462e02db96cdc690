// zarn-shopdesk-install: the installer's entry; its work is in src/.
#include <iostream>
#include <string>
#include <vector>

#include "installer/installer.hpp"
#include "platform/process.hpp"

// Ties the installer's console to the standard streams, flushing each message so that a question
// is visible before input is awaited, and hands run's result back as the exit status.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto own = platform::current_exe();
  const zarn::installer::Console console{
      .say = [](std::string_view text) { std::cout << text << '\n' << std::flush; },
      .warn = [](std::string_view text) { std::cerr << text << '\n' << std::flush; },
      .answer = []() -> std::optional<std::string> {
        std::string line;
        if (!std::getline(std::cin, line)) return std::nullopt;
        return line;
      }};
  // argv[0] is the fallback when the executable's own path cannot be found.
  return zarn::installer::run(args, own ? *own : std::filesystem::path(argv[0]), console);
}
