// Test program: loads a fixture page into the app-page context the program
// itself uses and prints, as one JSON line, what the engine did: the page's
// origin and secure-context flag, what it found in local storage, and which
// methods and Origin headers reached the ipc: handler. Run twice over one
// storage folder it shows whether local storage survives a process that
// ends with _Exit, as the program does. The smoke suite compares the line
// with the engine behaviour the bridge relies on.
#include "webkit.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using zarn::shell::gtk::finish_request;
using zarn::shell::gtk::HeaderList;

constexpr std::string_view kPage =
    R"(<!doctype html><meta charset="utf-8"><title>pin</title><script type="module" crossorigin src="/probe.js"></script>)";

constexpr std::string_view kScript = R"(
const r = { origin: location.origin, secure: isSecureContext, uuid: typeof crypto.randomUUID === 'function' };
r.stored = localStorage.getItem('pin');
localStorage.setItem('pin', 'kept');
try {
  const res = await fetch('ipc://localhost/echo', { method: 'POST',
    headers: { 'Content-Type': 'application/json', 'x-probe': ' spaced ' }, body: '{"a":1}' });
  r.echoStatus = res.status;
  r.echo = await res.text();
} catch (e) { r.echoError = String(e); }
await fetch('ipc://localhost/report', { method: 'POST', headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify(r) });
)";

constexpr std::string_view kCsp = "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; script-src 'self'";

struct Observed {
  std::vector<std::string> methods;   // every method the ipc: handler saw, in order
  std::string echo_origin = "<none>";  // Origin header of the echo request
  std::string echo_probe_header = "<none>";
};

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/probe.js") {
    finish_request(request, 200, {}, bytes_of(kScript), "text/javascript");
  } else {
    finish_request(request, 200, {{"Content-Security-Policy", std::string(kCsp)}}, bytes_of(kPage),
                   "text/html; charset=utf-8");
  }
}

void serve_ipc(WebKitURISchemeRequest* request, gpointer data) {
  auto* observed = static_cast<Observed*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  observed->methods.emplace_back(method != nullptr ? method : "");
  const HeaderList headers = zarn::shell::gtk::request_headers(request);
  const std::string path = webkit_uri_scheme_request_get_path(request);
  const HeaderList cors = {{"Access-Control-Allow-Origin", "shopdesk://localhost"}};
  if (path == "/echo") {
    for (const auto& [name, value] : headers) {
      if (name == "origin") observed->echo_origin = value;
      if (name == "x-probe") observed->echo_probe_header = value;
    }
    auto body = zarn::shell::gtk::read_request_body(request, 1024);
    finish_request(request, 200, cors, body ? std::span<const std::uint8_t>(*body) : bytes_of(""), "application/json");
    return;
  }
  auto body = zarn::shell::gtk::read_request_body(request, 1 << 20);
  std::string methods = "[";
  for (const std::string& m : observed->methods) methods += (methods.size() > 1 ? "," : "") + json_string(m);
  methods += "]";
  std::string page = body ? std::string(body->begin(), body->end()) : "null";
  std::printf("{\"native\":{\"methods\":%s,\"origin\":%s,\"probeHeader\":%s},\"page\":%s}\n", methods.c_str(),
              json_string(observed->echo_origin).c_str(), json_string(observed->echo_probe_header).c_str(),
              page.c_str());
  std::fflush(stdout);
  finish_request(request, 200, cors, bytes_of("null"), "application/json");
  // The program ends the same way: no teardown, storage must already be safe.
  g_timeout_add(50, [](gpointer) -> gboolean { std::_Exit(0); }, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s STORAGE_DIR\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  Observed observed;
  const std::filesystem::path root = argv[1];
  if (!zarn::shell::gtk::prepare_storage(root)) return 1;
  WebKitWebContext* context =
      zarn::shell::gtk::new_app_context(root, {.page = serve_page, .ipc = serve_ipc, .data = &observed});
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                            zarn::shell::gtk::new_app_settings(), nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "shopdesk://localhost/index.html");
  g_timeout_add_seconds(60, [](gpointer) -> gboolean {
    std::fprintf(stderr, "the fixture page never reported\n");
    std::_Exit(1);
  }, nullptr);
  gtk_main();
  return 0;
}
