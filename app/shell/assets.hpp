// Serving the embedded page files: path rules, MIME types and the page's
// Content-Security-Policy.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/embedded_assets.hpp"

namespace zarn::shell {

// The entry of `paths` a request path resolves to: trailing "/" dropped,
// percent-decoded, leading "/" dropped, "" -> "index.html"; a path not in
// the table is tried as path + ".html", path + "/index.html", then
// "index.html". None when even that is missing.
std::optional<std::string> resolve_asset_path(std::span<const std::string_view> paths,
                                              std::string_view request_path);
// "text/html; charset=utf-8", "text/javascript", ... from the extension.
std::string_view asset_mime(std::string_view path);
// `configured`, then "; script-src 'self'" and each hash source.
std::string page_csp(std::string_view configured, std::span<const std::string_view> script_hashes);

// The decompressed bytes of one embedded file, or none when it is missing
// or does not decompress. Decompressed once, on first use.
std::optional<std::string_view> embedded_file(std::string_view path);

}  // namespace zarn::shell
