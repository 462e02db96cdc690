// The opener and the start-with-session entry over platform/.
#include "shell/plugins/plugins.hpp"

#include "platform/autostart.hpp"
#include "platform/opener.hpp"
#include "platform/process.hpp"
#include "release_package/layout.hpp"

namespace zarn::shell {

namespace {
// Forwards each call to the platform layer and reduces its IoError to the message text, so callers
// deal only with strings.
std::string text_of(const platform::IoError& error) { return error.message; }
}  // namespace

Result<void, std::string> SystemOpener::open(std::string_view target) {
  return map_error(platform::opener::open(target), text_of);
}

Result<bool, std::string> SystemOpener::reveal(const std::filesystem::path& file) {
  return map_error(platform::opener::reveal(file), text_of);
}

Result<void, std::string> Autostart::enable() const {
  auto program = platform::current_exe();
  // Without the program's own path there is nothing to register, so no entry is written.
  if (!program) return std::unexpected(text_of(program.error()));
  // Through `current` when installed: the entry outlives every update.
  return map_error(platform::autostart::enable(id_, name_, release_package::stable_program_path(*program), args_),
                   text_of);
}

Result<void, std::string> Autostart::disable() const {
  // The entry is found by the same id and name that `enable` used; changing either would leave an
  // earlier entry behind.
  return map_error(platform::autostart::disable(id_, name_), text_of);
}

Result<bool, std::string> Autostart::is_enabled() const {
  return map_error(platform::autostart::is_enabled(id_, name_), text_of);
}

}  // namespace zarn::shell
