// Start with the user's session, with the program and its arguments. An
// entry has the application identifier `id` and the product name `name`.
//
// Linux: the per-user XDG autostart entry <config>/autostart/<id>.desktop;
// disabled means absent or Hidden=true. Never the system-wide folder.
// Windows: the value `name` of the Run key, machine-wide when the process may
// write there and else the user's, beside its StartupApproved\Run value, by
// which Windows marks an entry the user disabled.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"

namespace platform::autostart {

// Writes (or rewrites) the entry: it starts `program` with `args`.
IoResult<void> enable(std::string_view id, std::string_view name, const std::filesystem::path& program,
                      std::span<const std::string> args);
// Removes the entry; a missing one counts as removed.
IoResult<void> disable(std::string_view id, std::string_view name);
IoResult<bool> is_enabled(std::string_view id, std::string_view name);

// Linux only: where the entry lies, and one Exec argument quoted as desktop
// entries want it.
IoResult<std::filesystem::path> entry_path(std::string_view id);
std::string quote_exec_argument(std::string_view argument);

}  // namespace platform::autostart
