// The page table of a build without a window to show the page in (the
// Windows build, until its web view exists): no files, no script hashes.
#include "shell/embedded_assets.hpp"

namespace zarn::shell {

std::span<const EmbeddedAsset> embedded_assets() noexcept { return {}; }
std::span<const std::string_view> embedded_script_hashes() noexcept { return {}; }

}  // namespace zarn::shell
