#include "lib.hpp"

namespace zarn::app {

shell::Result<int, std::string> run(shell::ShellBackend& backend, std::vector<std::string>) {
  shell::App app(backend);
  if (auto started = backend.init(app); !started) return std::unexpected(started.error());
  return backend.run_loop([] {});
}

}  // namespace zarn::app
