#include "shell/assets.hpp"

#include "shell/shell.hpp"

namespace zarn::shell {

std::optional<std::string> resolve_asset_path(std::string_view) { return std::nullopt; }
std::string_view asset_mime(std::string_view) { return "application/octet-stream"; }
std::string page_csp() { return {}; }

AssetResponse serve_asset(std::string_view) { return AssetResponse{.status = 404, .mime = {}, .headers = {}, .body = {}}; }

}  // namespace zarn::shell
