/*
 * Switches standard I/O to binary before the host runs, then turns a returned error into stderr
 * text and exit code 1.
 */
#include <string>
#include <vector>

#include "native_host/host.hpp"
#include "platform/stdio.hpp"

int main(int argc, char** argv) {
  platform::prepare_binary_stdio();
  std::vector<std::string> args(argv, argv + argc);
  auto result = native_host::run_host(args);
  if (!result) {
    platform::write_stderr("Error: " + result.error().render() + "\n");
    return 1;
  }
  return 0;
}
