// Closing the toolbox portal windows when the toolbox login ends.
#pragma once

#include <string_view>

#include "shell/shell.hpp"

namespace zarn::cloud {

inline constexpr std::string_view toolbox_portal_prefix = "toolbox-portal-";

// Destroys every window whose label is longer than the prefix's 14
// characters and starts with it. Main thread only.
void close_toolbox_windows(shell::App& app);

}  // namespace zarn::cloud
