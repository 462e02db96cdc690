// Serving the embedded page files: path rules, MIME types and the page's
// Content-Security-Policy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarn::shell {

// The table entry a request path resolves to, or none when the table has no
// index.html either.
std::optional<std::string> resolve_asset_path(std::string_view request_path);
// "text/html; charset=utf-8", "text/javascript", ... from the extension.
std::string_view asset_mime(std::string_view path);
// The CSP of every HTML response: the configured directives, then the
// scripts' hash sources.
std::string page_csp();

}  // namespace zarn::shell
