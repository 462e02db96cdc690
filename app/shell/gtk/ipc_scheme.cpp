// ipc:// — the bridge's native end. It only turns the engine's request into
// an IpcRequest: the caller comes from our window registry (never from the
// page), and every check and answer is the shell's. The reply may come
// later, from another turn of the main loop; the request is kept alive
// until then.
#include <memory>

#include "gtk_shell.hpp"
#include "shell/ipc.hpp"
#include "webkit.hpp"

namespace zarn::shell::gtk {

namespace {

constexpr std::string_view kIpcBase = "ipc://localhost/";

std::string path_of(WebKitURISchemeRequest* request) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string path;
  if (uri.starts_with(kIpcBase)) {
    path = uri.substr(kIpcBase.size());
  } else {
    const char* raw = webkit_uri_scheme_request_get_path(request);
    path = raw != nullptr ? raw : "";
    if (path.starts_with('/')) path.erase(0, 1);
  }
  if (const std::size_t end = path.find_first_of("?#"); end != std::string::npos) path.resize(end);
  return path;
}

}  // namespace

void serve_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  IpcRequest ipc;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  ipc.method = method != nullptr ? method : "";
  ipc.path = path_of(request);
  for (auto& [name, value] : request_headers(request)) {
    if (name == "origin") ipc.origin = value;
    ipc.headers.insert_or_assign(std::move(name), std::move(value));
  }
  if (GtkBackend::Window* window = backend->window_of_view(webkit_uri_scheme_request_get_web_view(request))) {
    const char* uri = webkit_web_view_get_uri(window->view);
    ipc.caller = CallerView{
        .label = window->label,
        .kind = std::holds_alternative<SitePage>(window->spec.page) ? WindowKind::Site : WindowKind::AppPage,
        .url = uri != nullptr ? uri : "",
    };
  }
  // Past the limit is enough for the shell to refuse the call.
  auto body = read_request_body(request, ipc_body_limit);
  if (body) ipc.body = std::move(*body);

  std::shared_ptr<WebKitURISchemeRequest> pending(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                                                  [](WebKitURISchemeRequest* held) { g_object_unref(held); });
  handle_ipc(backend->app(), std::move(ipc), [pending](HttpReply reply) {
    std::string content_type;
    HeaderList headers;
    for (auto& [name, value] : reply.headers) {
      if (name.size() == 12 && g_ascii_strcasecmp(name.c_str(), "content-type") == 0) {
        content_type = value;
      } else {
        headers.emplace_back(name, value);
      }
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(reply.body.data());
    finish_request(pending.get(), reply.status, headers, {bytes, reply.body.size()}, content_type);
  });
}

}  // namespace zarn::shell::gtk
