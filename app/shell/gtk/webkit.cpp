// The app-page WebKit context and the plumbing shared by both scheme
// handlers. Kept apart from the windows so the engine pin test can build the
// very same context around a fixture page.
#include "webkit.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <cctype>
#include <system_error>

namespace zarn::shell::gtk {

namespace fs = std::filesystem;

// Builds the WebKit context for app pages and does the shared work of reading scheme requests and
// answering them. A context gets its data manager first, on disk or ephemeral, then its two
// schemes with the caller's handlers, then the refusal of downloads. On the request side, headers
// and body are copied out into plain containers, and finish_request turns a status, headers and
// bytes back into an engine response. The functions share no state; the caller owns the context
// and settings it gets back.
WebKitWebContext* new_app_context(const std::optional<fs::path>& storage_root, const SchemeHandlers& handlers) {
  WebKitWebsiteDataManager* manager = nullptr;
  if (storage_root) {
    const std::string data = (*storage_root / "data").string();
    const std::string cache = (*storage_root / "cache").string();
    manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                              cache.c_str(), nullptr);
  } else {
    manager = webkit_website_data_manager_new_ephemeral();
  }
  webkit_website_data_manager_set_itp_enabled(manager, FALSE);
  // HTTP logins are not written to the system's keyring, also when the context has a storage root.
  webkit_website_data_manager_set_persistent_credential_storage_enabled(manager, FALSE);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds its own reference to the manager by now, so ours is dropped here.
  g_object_unref(manager);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // The constants are string views, while WebKit wants null-terminated text, hence the copies.
  const std::string page(kPageScheme);
  const std::string ipc(kIpcScheme);
  for (const std::string* scheme : {&page, &ipc}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme->c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme->c_str());
  }
  // No destroy notify is given: handlers.data stays the caller's and must outlive the context,
  // since each request passes it on.
  webkit_web_context_register_uri_scheme(context, page.c_str(), handlers.page, handlers.data, nullptr);
  webkit_web_context_register_uri_scheme(context, ipc.c_str(), handlers.ipc, handlers.data, nullptr);
  refuse_downloads(context);
  return context;
}

void refuse_downloads(WebKitWebContext* context) {
  // Every download a view starts (an attachment, a link with a download
  // attribute) passes here before anything is written.
  g_signal_connect(context, "download-started",
                   reinterpret_cast<GCallback>(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                     webkit_download_cancel(download);
                   }),
                   nullptr);
}

// Stops at the first folder that fails. A folder that exists already is no error, so a later call
// with the same root succeeds again. The root comes first, so its rights are narrowed before the
// two folders inside are made.
bool prepare_storage(const fs::path& storage_root) {
  for (const fs::path& dir : {storage_root, storage_root / "data", storage_root / "cache"}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return false;
    // Replace, not add: a folder that was there with wider rights, say 0755, is cut down to 0700.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return false;
  }
  return true;
}

WebKitSettings* new_app_settings() {
  WebKitSettings* settings = webkit_settings_new();
#ifdef ZARN_DEVTOOLS
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  return settings;
}

namespace {

// Outside an editable field everything but the inspector is dropped. Copy, for example, stays in a
// text field but goes on selected page text.
bool kept_in_menu(WebKitContextMenuAction action, bool editable) {
#ifdef ZARN_DEVTOOLS
  if (action == WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT) return true;
#endif
  if (!editable) return false;
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return true;
    default:
      return false;
  }
}

// Copies only the pointers, without references. Once an item is removed from the menu its pointer
// must not be used, so the list has to be taken anew after removals.
std::vector<WebKitContextMenuItem*> menu_items(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> items;
  for (GList* at = webkit_context_menu_get_items(menu); at != nullptr; at = at->next)
    items.push_back(static_cast<WebKitContextMenuItem*>(at->data));
  return items;
}

}  // namespace

bool trim_context_menu(WebKitContextMenu* menu, WebKitHitTestResult* hit) {
  const bool editable = webkit_hit_test_result_context_is_editable(hit) != FALSE;
  // Each removal changes the menu's own list, so every pass walks a copy.
  for (WebKitContextMenuItem* item : menu_items(menu)) {
    // Separators are passed over here; which of them make sense is known only once the other items
    // are gone.
    if (webkit_context_menu_item_is_separator(item) == FALSE &&
        !kept_in_menu(webkit_context_menu_item_get_stock_action(item), editable))
      webkit_context_menu_remove(menu, item);
  }
  // A separator stays only between two items that stay.
  const std::vector<WebKitContextMenuItem*> left = menu_items(menu);
  const auto is_separator = [](WebKitContextMenuItem* item) {
    return webkit_context_menu_item_is_separator(item) != FALSE;
  };
  // True when an item was kept since the last kept separator. With separator, Cut, separator,
  // separator, Paste, separator the first goes (nothing before it), the second stays, the third
  // goes (no item since), and the last goes (nothing after it), leaving Cut, separator, Paste.
  bool item_since_separator = false;
  for (auto at = left.begin(); at != left.end(); ++at) {
    if (!is_separator(*at)) {
      item_since_separator = true;
      continue;
    }
    if (item_since_separator && std::any_of(at + 1, left.end(), [&](auto* item) { return !is_separator(item); })) {
      item_since_separator = false;
    } else {
      webkit_context_menu_remove(menu, *at);
    }
  }
  return webkit_context_menu_get_n_items(menu) > 0;
}

void finish_request(WebKitURISchemeRequest* request, int status, const HeaderList& headers,
                    std::span<const std::uint8_t> body, std::string_view content_type) {
  // The bytes are copied, so the caller's body may go as soon as this returns, even if the engine
  // reads the stream later. Each unref below drops our share after the next object has taken its
  // own.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  if (!content_type.empty()) {
    const std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
  }
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  if (!content_type.empty()) {
    const std::string type(content_type);
    // Replace, not append: if the list already named a Content-Type, the response still carries
    // just one.
    soup_message_headers_replace(soup_headers, "Content-Type", type.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// A request without a body gives an empty vector, not nullopt, which is kept for a failed read.
std::optional<std::vector<std::uint8_t>> read_request_body(WebKitURISchemeRequest* request, std::size_t limit) {
  std::vector<std::uint8_t> body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return body;
  std::uint8_t chunk[64 * 1024];
  bool failed = false;
  for (;;) {
    GError* error = nullptr;
    const gssize got = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, &error);
    if (got < 0) {
      g_error_free(error);
      failed = true;
      break;
    }
    if (got == 0) break;
    body.insert(body.end(), chunk, chunk + got);
    // Checked after the append, so the result can exceed the limit by at most one chunk. With a
    // limit of 100 KiB and full chunks, 64 KiB reads on and 128 KiB stops. A body of exactly the
    // limit is read to its end.
    if (body.size() > limit) break;
  }
  g_object_unref(stream);
  if (failed) return std::nullopt;
  return body;
}

// A header sent twice gives two pairs, in the order received; the caller decides which one counts.
HeaderList request_headers(WebKitURISchemeRequest* request) {
  HeaderList list;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (headers == nullptr) return list;
  soup_message_headers_foreach(
      headers,
      [](const char* name, const char* value, gpointer out) {
        std::string lower(name);
        // The cast to unsigned char matters: tolower is undefined for negative values, which a
        // plain char above 127 may be.
        std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        static_cast<HeaderList*>(out)->emplace_back(std::move(lower), value);
      },
      &list);
  return list;
}

}  // namespace zarn::shell::gtk
