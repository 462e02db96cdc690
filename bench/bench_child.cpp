// The child side of the desktop benchmark. It reaches the program's main
// view from outside the program's code: a main-loop timer waits for the
// window "main" to exist, then attaches the probes (load-changed, and a
// script-message handler with reply for the bare baseline).
#include "bench_child.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "gtk_shell.hpp"
#include "lib.hpp"
#include "webkit.hpp"

namespace zarn::shell::gtk::bench {

namespace {

// These are file-level because the timer and signal callbacks are plain C function pointers that
// cannot capture. The run function sets them before the main loop starts. The bare child leaves
// g_rounds and g_backend untouched, as it never schedules the code that reads them.
int g_report_fd = -1;
int g_rounds = 0;
GtkBackend* g_backend = nullptr;

// One unbuffered write per line: the parent splits its pipe on the newline and takes the
// cold-start time when the line arrives, so buffering here would count as start time.
void report(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t wrote = ::write(g_report_fd, text.data(), text.size());
}

// Blocks of twenty calls of each kind in turn, so both see the same machine
// (and the page clock's coarse ticks weigh less).
constexpr const char* kRoundTrips = R"(
const bridge = [], bare = [];
for (let block = 0; block < rounds / 20; block++) {
  let t = performance.now();
  for (let i = 0; i < 20; i++) {
    await fetch('ipc://localhost/cmd/record_user_action', { method: 'POST',
      headers: { 'Content-Type': 'application/json' }, body: '{"action":"bench.noop"}' });
  }
  bridge.push((performance.now() - t) * 50);
  t = performance.now();
  for (let i = 0; i < 20; i++) await window.webkit.messageHandlers.benchEcho.postMessage('x');
  bare.push((performance.now() - t) * 50);
}
const median = (a) => { a.sort((x, y) => x - y); return a[a.length >> 1]; };
return median(bridge).toFixed(1) + ' ' + median(bare).toFixed(1);
)";

// Hands the page's own value straight back, so the awaited postMessage resolves with no work in
// between. TRUE tells WebKit that the reply has been dealt with here.
gboolean on_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

// The parent measures memory as soon as it reads "idle", so the 1.5 s pause lets work left over
// from loading die down first. G_SOURCE_REMOVE makes the timer fire once.
void settle_then_idle() {
  g_timeout_add(1500, [](gpointer) -> gboolean {
    report("idle");
    return G_SOURCE_REMOVE;
  }, nullptr);
}

// A null value means the script threw or could not run. The error line then replaces "roundtrip"
// and no "idle" follows, which makes the parent give up on this start.
void on_round_trips(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    report(std::string("error ") + (error != nullptr ? error->message : "round trips failed"));
    if (error != nullptr) g_error_free(error);
    return;
  }
  char* text = jsc_value_to_string(value);
  report(std::string("roundtrip ") + text);
  g_free(text);
  g_object_unref(value);
  settle_then_idle();
}

// The user-data pointer serves as a flag: non-null in the program, which measures round trips
// before settling, and null in the bare child, which settles at once.
void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer measure) {
  if (event == WEBKIT_LOAD_COMMITTED) report("committed");
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (measure == nullptr) {
    settle_then_idle();
    return;
  }
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  // The key becomes a variable inside the script. With 400 rounds it runs 20 blocks of 20 calls; a
  // block taking 30 ms is stored as 30 * 50 = 1500 us per call.
  g_variant_dict_insert(&arguments, "rounds", "i", g_rounds);
  webkit_web_view_call_async_javascript_function(view, kRoundTrips, -1, g_variant_dict_end(&arguments), nullptr,
                                                 nullptr, nullptr, on_round_trips, nullptr);
}

// Runs every millisecond until the view exists. Signals emitted before the connection are not
// replayed, so a slower poll could miss the "committed" stage.
gboolean attach_when_ready(gpointer) {
  WebKitWebView* view = g_backend->view("main");
  if (view == nullptr) return G_SOURCE_CONTINUE;
  WebKitUserContentManager* scripts = webkit_web_view_get_user_content_manager(view);
  // The name must be the same in the registration, the signal detail and the page's
  // messageHandlers lookup.
  webkit_user_content_manager_register_script_message_handler_with_reply(scripts, "benchEcho", nullptr);
  g_signal_connect(scripts, "script-message-with-reply-received::benchEcho", reinterpret_cast<GCallback>(on_echo),
                   nullptr);
  g_signal_connect(view, "load-changed", reinterpret_cast<GCallback>(on_load), GINT_TO_POINTER(1));
  return G_SOURCE_REMOVE;
}

constexpr std::string_view kBarePage =
    R"(<!doctype html><meta charset="utf-8"><title>bare</title><body><p>bare page</p></body>)";

void serve_bare(WebKitURISchemeRequest* request, gpointer) {
  finish_request(request, 200, {}, {reinterpret_cast<const std::uint8_t*>(kBarePage.data()), kBarePage.size()},
                 "text/html; charset=utf-8");
}

}  // namespace

int run_program_child(std::vector<std::string> args, int report_fd, int rounds) {
  g_report_fd = report_fd;
  g_rounds = rounds;
  GtkBackend backend;
  g_backend = &backend;
  // Queued before run() because GLib's default main context accepts sources before any loop is
  // running.
  g_timeout_add(1, attach_when_ready, nullptr);
  auto ended = zarn::app::run(backend, std::move(args));
  if (!ended) {
    report("error " + ended.error());
    return 1;
  }
  return *ended;
}

int run_bare_child(int report_fd) {
  g_report_fd = report_fd;
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  const char* home = std::getenv("HOME");
  const std::filesystem::path root = std::filesystem::path(home != nullptr ? home : "/tmp") / "bare-webview";
  prepare_storage(root);
  WebKitWebContext* context = new_app_context(root, {.page = serve_bare, .ipc = serve_bare, .data = nullptr});
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1500, 850);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  WebKitSettings* settings = new_app_settings();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window), view);
  // Connected before the load begins, so no load event is missed. The null user data selects the
  // branch without round trips.
  g_signal_connect(view, "load-changed", reinterpret_cast<GCallback>(on_load), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "shopdesk://localhost/index.html");
  gtk_main();
  return 0;
}

}  // namespace zarn::shell::gtk::bench
