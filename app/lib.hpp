// The desktop program on top of the shell: its entry `run`, the set-up
// step, the main window and tray rules, and the gate in front of the
// command router.
#pragma once

#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace zarn::app {

// The whole program. `args` is argv (args[0] the program). Returns only when
// the program could not start its toolkit or another start-up step failed
// before set-up: the error's text, which the caller prints after "Error: "
// and ends with exit code 1. Every other end (exit 0 from the tray, 0 after
// handing over to a running instance, 101 on a set-up failure with its
// stderr text) ends the process inside `run`.
shell::Result<int, std::string> run(shell::ShellBackend& backend, std::vector<std::string> args);

}  // namespace zarn::app
