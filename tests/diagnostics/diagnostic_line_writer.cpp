// Writes numbered lines into one diagnostic category, as one more process
// of the programs would: diagnostic-line-writer <logs> <category> <name>
// <count> <message length> <unix ms>. Exits 1 at the first failed line.

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "desktop_core/diagnostic_file.hpp"

namespace {

long long number(std::string_view text) {
  long long value = -1;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fputs("usage: diagnostic-line-writer LOGS CATEGORY NAME COUNT LENGTH UNIX_MS\n", stderr);
    return 2;
  }
  const long long category = number(argv[2]), count = number(argv[4]), length = number(argv[5]),
                  at = number(argv[6]);
  if (category < 0 || category > 3 || count < 0 || length < 0) return 2;
  desktop_core::DiagnosticWriter writer(argv[1], desktop_core::DiagnosticRole::Desktop,
                                        static_cast<desktop_core::DiagnosticCategory>(category));
  const std::string body(static_cast<std::size_t>(length), 'z');
  for (long long seq = 0; seq < count; ++seq) {
    const std::string message = std::string("writer=") + argv[3] + " seq=" + std::to_string(seq) + " " + body;
    if (auto written = desktop_core::write_diagnostic_line_at(writer, "INFO", message, at); !written) {
      std::fprintf(stderr, "line %lld: %s\n", seq, written.error().debug().c_str());
      return 1;
    }
  }
  return 0;
}
