// The command lines of every running process, taken fresh on each call.
// Linux only (procfs); the Windows build does not carry it.
#pragma once

#include <string>
#include <vector>

#include "platform/io_error.hpp"

namespace platform {

// One entry per process that could be inspected, each argument as raw bytes.
// Processes that vanish or hide their command line while the table is read
// are left out; only a table that cannot be read at all is an error.
IoResult<std::vector<std::vector<std::string>>> process_command_lines();

}  // namespace platform
