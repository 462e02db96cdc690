// Starting another program: one the caller never waits for (a browser or a
// vendor client the user keeps using after the desktop program has ended),
// or, on Linux, one it waits for (the installer of an update).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"

namespace platform {

// Starts `executable` with `args` (argv[1..], passed verbatim, no shell) in
// its own session, with the caller's environment and standard descriptors
// 0-2 and no other descriptor; in `working_folder` when given, else in the
// caller's. Returns once the program is running (or failed to start, with
// the error that made it fail); the caller keeps no handle and leaves no
// child behind to reap.
IoResult<void> start_detached(const std::filesystem::path& executable, std::span<const std::string> args,
                              const std::optional<std::filesystem::path>& working_folder);

// Linux only: runs `executable` with `args` (no shell) and waits for it to
// end, with the caller's environment and standard output and error, standard
// input from /dev/null and no other descriptor. Its exit code (128 + n when
// signal n ended it), or the error that kept it from starting.
IoResult<int> run_and_wait(const std::filesystem::path& executable, std::span<const std::string> args);

}  // namespace platform

namespace platform {

// One argument as a Windows command line carries it, by the rules the C
// runtime and CommandLineToArgvW read back: unchanged unless it is empty or
// holds a blank, tab, line feed, vertical tab or double quote; otherwise in
// double quotes, each quote and the backslashes right before a quote (or
// before the closing quote) doubled so that they stay literal.
std::string quote_windows_argument(std::string_view argument);

}  // namespace platform
