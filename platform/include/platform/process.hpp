// Facts about this process and others.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/io_error.hpp"

namespace platform {

std::uint32_t current_pid() noexcept;

// Full path of the running executable.
IoResult<std::filesystem::path> current_exe();

// What the process table says about one process.
struct ProcessInfo {
  std::string name;                       // executable file name, raw bytes
  std::optional<std::uint32_t> parent_pid;  // absent when it has none
  std::uint64_t start_time = 0;           // whole seconds since 1970
  std::vector<std::string> args;          // empty when it cannot be inspected
};

// Looks up this one process only (the table is never scanned). Nothing when
// the process does not exist (or no longer); an error when process
// information cannot be read at all.
IoResult<std::optional<ProcessInfo>> process_info(std::uint32_t pid);

// One running process's command line, and whether it runs as this
// process.s user (on Linux: its effective user id is our user id).
struct ProcessCommandLine {
  bool current_user = false;
  std::vector<std::string> args;  // raw bytes
};

// The command lines of every running process, taken fresh on each call.
// Processes that vanish or hide their command line or user while the table
// is read are left out; only a table that cannot be read at all is an error.
// Linux only: the Windows build does not carry it.
IoResult<std::vector<ProcessCommandLine>> process_command_lines();

}  // namespace platform
