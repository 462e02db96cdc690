// Toolbox portal windows. For now only the allow-list of the local toolbox
// windows; the windows themselves come with the portal.
#pragma once

#include <string_view>

namespace zarn::cloud {

inline constexpr std::string_view toolbox_local_prefix = "toolbox-portal-local-";

// Whether the window `label` may call `command`: only the local toolbox
// windows, each for the few commands its page uses.
bool toolbox_window_allows(std::string_view label, std::string_view command) noexcept;

}  // namespace zarn::cloud
