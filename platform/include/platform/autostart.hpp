// Start with the user's session: the per-user XDG autostart entry
// <config>/autostart/<id>.desktop. Disabled means absent or Hidden=true.
// Never the system-wide folder.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"

namespace platform::autostart {

IoResult<std::filesystem::path> entry_path(std::string_view id);
// Writes (or rewrites) the entry: Exec is `program` followed by `args`.
IoResult<void> enable(std::string_view id, std::string_view name, const std::filesystem::path& program,
                      std::span<const std::string> args);
// Removes the entry; a missing one counts as removed.
IoResult<void> disable(std::string_view id);
IoResult<bool> is_enabled(std::string_view id);

// One Exec argument quoted as desktop entries want it.
std::string quote_exec_argument(std::string_view argument);

}  // namespace platform::autostart
