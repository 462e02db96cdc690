// shopdesk:// — the page files of app-page views, answered from the
// embedded table by the shell's own serving rules (and CSP).
#include "gtk_shell.hpp"
#include "webkit.hpp"

namespace zarn::shell::gtk {

void serve_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const AssetResponse asset = serve_asset(backend->app(), path != nullptr ? path : "/");
  HeaderList headers(asset.headers.begin(), asset.headers.end());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(asset.body.data());
  finish_request(request, asset.status, headers, {bytes, asset.body.size()}, asset.mime);
}

}  // namespace zarn::shell::gtk
