// WebKit pieces of the GTK backend that know nothing of windows or the
// bridge: the app-page context with its two schemes and storage, the view
// settings, and small helpers for answering scheme requests.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::shell::gtk {

inline constexpr std::string_view kPageScheme = "shopdesk";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kAppOrigin = "shopdesk://localhost";

struct SchemeHandlers {
  WebKitURISchemeRequestCallback page = nullptr;
  WebKitURISchemeRequestCallback ipc = nullptr;
  gpointer data = nullptr;
};

// The context of app pages. With a storage root, local storage and caches
// persist in <root>/data and <root>/cache (made 0700 on first load, see
// prepare_storage); without one the context keeps nothing on disk. It
// refuses downloads (refuse_downloads).
// Both schemes are registered secure and CORS-enabled: secure for
// crypto.randomUUID and the clipboard, CORS for module scripts, import()
// and the page's fetches to ipc:.
WebKitWebContext* new_app_context(const std::optional<std::filesystem::path>& storage_root,
                                  const SchemeHandlers& handlers);

// Every download a view of the context starts is cancelled as it starts:
// neither the program's own views nor the sites it opens save files unseen.
void refuse_downloads(WebKitWebContext* context);

// Creates the storage folders (0700) before the engine first writes there.
bool prepare_storage(const std::filesystem::path& storage_root);

// Settings of an app-page view: developer extras only when built with them.
WebKitSettings* new_app_settings();

// The engine's menu on a right click, cut down to the editing items (cut,
// copy, paste, delete, select all) inside a text field and nothing
// elsewhere: its other items are English, navigate away from or reload the
// whole page, or open windows and downloads that our views refuse (the
// inspector's item stays in a build with developer extras). False when
// nothing is left: show none.
bool trim_context_menu(WebKitContextMenu* menu, WebKitHitTestResult* hit);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Finishes a scheme request with a status, headers and body (copied).
void finish_request(WebKitURISchemeRequest* request, int status, const HeaderList& headers,
                    std::span<const std::uint8_t> body, std::string_view content_type);

// The request body; reading stops once it is past `limit` bytes, so the
// caller sees that it is too large without holding all of it. None when
// the body cannot be read.
std::optional<std::vector<std::uint8_t>> read_request_body(WebKitURISchemeRequest* request, std::size_t limit);

// The request headers, names in lower case.
HeaderList request_headers(WebKitURISchemeRequest* request);

}  // namespace zarn::shell::gtk
