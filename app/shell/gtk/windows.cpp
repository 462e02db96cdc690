// The window registry and everything done to a window: creation from a
// WindowSpec (undecorated, minimum size, centred, deferred first load),
// the view's policies (navigation by the window's own rule, no engine pop-ups),
// close and destroy events, the press a move-drag starts from, a 6 px band
// along the edges of an undecorated window that starts a resize, and the
// state queries (focus, pointer, mapped, iconified).
#include <algorithm>

#include "gtk_shell.hpp"
#include "webkit.hpp"

namespace zarn::shell::gtk {

namespace {

// Keeps the windows by label and carries out each call on them by looking the label up first; for
// an unknown label the calls do nothing or answer false or empty. A window is built with its view,
// wired to the static handlers, put in the registry and only then loaded and shown. Each handler
// gets the raw Window pointer as its data, reports to the shell through window_event or
// page_committed, and updates the recorded press and state that the drag and minimised queries
// read. Destruction comes back through the destroy signal, which takes the window out of the
// registry and frees its record on a later turn of the main loop.
constexpr int kResizeBand = 6;

// An empty path becomes "/" and "index.html" becomes "/index.html". The first step also makes
// front() valid, as the path then has at least one character.
std::string app_page_url(const AppPage& page) {
  std::string path = page.path.empty() ? "/" : page.path;
  if (path.front() != '/') path.insert(path.begin(), '/');
  return std::string(kAppOrigin) + path;
}

// The window's icon from PNG bytes; nothing when they do not decode.
GdkPixbuf* pixbuf_of_png(const Bytes& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf and drops it with itself, so the caller needs a reference of its
    // own, which it must release.
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  } else {
    // A loader has to be closed before it is released, also when the write failed.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// The slash belongs to the prefix: without it a longer host name that merely begins with localhost
// would match too.
bool is_app_url(std::string_view url) {
  const std::string prefix = std::string(kAppOrigin) + "/";
  return url.starts_with(prefix);
}

std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// Which edge band of the window a point is in, if any.
std::optional<GdkWindowEdge> edge_at(GtkWindow* window, double x, double y) {
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(window));
  const int height = gtk_widget_get_allocated_height(GTK_WIDGET(window));
  const bool left = x < kResizeBand;
  const bool right = x >= width - kResizeBand;
  const bool top = y < kResizeBand;
  const bool bottom = y >= height - kResizeBand;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

}  // namespace

struct WindowSignals {
  using Window = GtkBackend::Window;

  // Asks the shell whether the window may close. TRUE stops the signal and the window stays; FALSE
  // lets GTK go on and destroy it, which then leads to on_destroy.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    WindowEvent event{.label = window->label, .kind = WindowEventKind::CloseRequested, .prevent = false};
    window_event(window->backend->app(), event);
    return event.prevent ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    GtkBackend* backend = window->backend;
    // The event is filled in before forget, which moves the record out of the registry. The record
    // itself outlives this handler.
    WindowEvent event{.label = window->label, .kind = WindowEventKind::Destroyed, .prevent = false};
    backend->forget(window);  // gone from the registry before anyone hears of it
    window_event(backend->app(), event);
  }

  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    // The event carries the full set of state flags, not only the changed ones, so the old value
    // is simply overwritten.
    static_cast<Window*>(data)->state = event->new_window_state;
    return FALSE;
  }

  // Runs before the view's own handling of the press. In the edge band of an undecorated window it
  // starts a resize and keeps the press from the page; elsewhere it records the press so that
  // begin_move_drag can use it when the page asks.
  static gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    // A double click also sends an event of type GDK_2BUTTON_PRESS after its plain presses; only
    // the plain ones count here.
    if (event->button != GDK_BUTTON_PRIMARY || event->type != GDK_BUTTON_PRESS) return FALSE;
    const bool maximised = (window->state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    // A maximised window has no edge to pull, so there a press at the border goes to the page like
    // any other.
    if (!window->spec.decorated && !maximised && gtk_window_get_resizable(window->window)) {
      // Coordinates of the view, which fills the window.
      if (auto edge = edge_at(window->window, event->x, event->y)) {
        gtk_window_begin_resize_drag(window->window, *edge, static_cast<gint>(event->button),
                                     static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
        return TRUE;
      }
    }
    window->press = GtkBackend::Press{event->button, static_cast<gint>(event->x_root),
                                      static_cast<gint>(event->y_root), event->time};
    return FALSE;  // the page gets the press too
  }

  static gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    if (event->button == GDK_BUTTON_PRIMARY) static_cast<Window*>(data)->press.reset();
    return FALSE;
  }

  // Returning TRUE tells the engine that the decision has been made here, by use or ignore; FALSE
  // leaves it to the engine.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* window = static_cast<Window*>(data);
    // This has to come before the cast below: a response decision is not a navigation decision.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the engine's default
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const std::string url = text_or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // A new window is refused in each case. The window's callback, if set, learns the url and
      // may do something else with it.
      webkit_policy_decision_ignore(decision);
      if (window->spec.on_new_window) window->spec.on_new_window(url);
      return TRUE;
    }
    // Sub-frame loads arrive here too, without telling which frame: they meet
    // the same rule as the top level.
    bool allowed = false;
    // The window's own rule replaces the defaults entirely. Without one, a site window may load
    // just the exact url it was made with, and an app window whatever lies under the app origin.
    if (window->spec.allow_navigation) {
      allowed = window->spec.allow_navigation(url);
    } else if (const auto* site = std::get_if<SitePage>(&window->spec.page)) {
      allowed = url == site->url;
    } else {
      allowed = is_app_url(url);
    }
    if (allowed) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // A null answer means no view is made for a script's request to open a window.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                  gpointer) {
    // The sense is turned round: the signal wants TRUE to suppress the menu, while
    // trim_context_menu returns true when something is left to show.
    return trim_context_menu(menu, hit) ? FALSE : TRUE;
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* window = static_cast<Window*>(data);
    GtkBackend* backend = window->backend;
    // During shutdown page processes end as a matter of course, so the shell is not told of them.
    if (backend->quitting()) return;
    WindowEvent event{.label = window->label,
                      .kind = WindowEventKind::PageProcessEnded,
                      .prevent = false,
                      .page_end = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? PageEndReason::MemoryLimit
                                  : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API   ? PageEndReason::Terminated
                                                                                     : PageEndReason::Crashed};
    window_event(backend->app(), event);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    // Committed is the point where the new page takes the place of the old one. A reload commits
    // again, so the shell hears of each fresh app page, not just the first; site pages are not
    // reported.
    if (event == WEBKIT_LOAD_COMMITTED && std::holds_alternative<AppPage>(window->spec.page)) {
      page_committed(window->backend->app(), window->label);
    }
  }
};

// The handlers keep the address of the Window. It stays the same when create_window moves the
// unique_ptr into the registry, because the object itself is on the heap. This runs before the
// first load and show, so their events are already heard.
void GtkBackend::wire_window(Window& window) {
  gpointer data = &window;
  g_signal_connect(window.window, "delete-event", reinterpret_cast<GCallback>(&WindowSignals::on_delete), data);
  g_signal_connect(window.window, "destroy", reinterpret_cast<GCallback>(&WindowSignals::on_destroy), data);
  g_signal_connect(window.window, "window-state-event", reinterpret_cast<GCallback>(&WindowSignals::on_state), data);
  g_signal_connect(window.view, "button-press-event", reinterpret_cast<GCallback>(&WindowSignals::on_press), data);
  g_signal_connect(window.view, "button-release-event", reinterpret_cast<GCallback>(&WindowSignals::on_release),
                   data);
  g_signal_connect(window.view, "decide-policy", reinterpret_cast<GCallback>(&WindowSignals::on_decide_policy), data);
  g_signal_connect(window.view, "create", reinterpret_cast<GCallback>(&WindowSignals::on_create), data);
  g_signal_connect(window.view, "load-changed", reinterpret_cast<GCallback>(&WindowSignals::on_load_changed), data);
  g_signal_connect(window.view, "context-menu", reinterpret_cast<GCallback>(&WindowSignals::on_context_menu), data);
  g_signal_connect(window.view, "web-process-terminated",
                   reinterpret_cast<GCallback>(&WindowSignals::on_web_process_terminated), data);
}

// Refuses a label in use before anything is built. The kind follows from the page variant alone
// and picks both the context and the settings: app pages get new_app_settings, sites the engine's
// defaults.
Result<void, std::string> GtkBackend::create_window(const WindowSpec& spec) {
  if (windows_.contains(spec.label)) return std::unexpected("a window labelled " + spec.label + " already exists");
  const WindowKind kind = std::holds_alternative<SitePage>(spec.page) ? WindowKind::Site : WindowKind::AppPage;
  auto window = std::make_unique<Window>();
  window->label = spec.label;
  window->spec = spec;
  window->backend = this;

  WebKitUserContentManager* scripts = webkit_user_content_manager_new();
  for (const std::string& source : spec.init_scripts) {
    // Scripts run in the top frame only, before the page's own scripts. The two null lists put no
    // limit on urls, so they run again on every page the view goes to.
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts, script);
    webkit_user_script_unref(script);
  }
  WebKitSettings* settings = kind == WindowKind::AppPage ? new_app_settings() : webkit_settings_new();
  // The context, settings and script manager are handed over at construction; the view takes its
  // own references, so ours to the last two are released below.
  window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_for(kind), "settings",
                                              settings, "user-content-manager", scripts, nullptr));
  g_object_unref(settings);
  g_object_unref(scripts);
  if (window->view == nullptr) return std::unexpected("cannot create the web view of " + spec.label);

  window->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window->window, spec.title.c_str());
  if (GdkPixbuf* icon = pixbuf_of_png(spec.icon_png)) {
    gtk_window_set_icon(window->window, icon);
    g_object_unref(icon);
  }
  gtk_window_set_default_size(window->window, spec.width, spec.height);
  // One positive value is enough to set the hint, and the other is passed on as it is.
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    gtk_window_set_geometry_hints(window->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(window->window, spec.decorated ? TRUE : FALSE);
  if (spec.centred) gtk_window_set_position(window->window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
  // A window shows only those children that are shown themselves, so the view is shown now, while
  // the window stays hidden until the end.
  gtk_widget_show(GTK_WIDGET(window->view));
  wire_window(*window);

  // Taken before the move, which leaves the unique_ptr empty; the object stays where it is.
  Window& made = *window;
  windows_.emplace(spec.label, std::move(window));
  // load finds the window by its label, so this must come after the emplace.
  if (!spec.defer_load) load(spec.label);
  if (spec.visible) gtk_widget_show(GTK_WIDGET(made.window));
  return {};
}

void GtkBackend::load(std::string_view label) {
  Window* window = find(label);
  if (window == nullptr) return;
  if (const auto* site = std::get_if<SitePage>(&window->spec.page)) {
    webkit_web_view_load_uri(window->view, site->url.c_str());
    return;
  }
  // The engine's storage process starts with the first load; its folders
  // must exist with our rights before then. Without them the page still
  // runs, only its storage is not kept.
  if (storage_root_ && !storage_ready_) storage_ready_ = prepare_storage(*storage_root_);
  const std::string url = app_page_url(std::get<AppPage>(window->spec.page));
  webkit_web_view_load_uri(window->view, url.c_str());
}

void GtkBackend::reload(std::string_view label) {
  Window* window = find(label);
  if (window == nullptr) return;
  // No uri means nothing was loaded so far, as with defer_load. A plain reload would then have no
  // page to fetch, so the first load is done instead, with its storage step.
  if (webkit_web_view_get_uri(window->view) == nullptr) {
    load(label);
  } else {
    webkit_web_view_reload(window->view);
  }
}

GtkBackend::Window* GtkBackend::find(std::string_view label) {
  // The map compares with std::less<>, so a string_view is looked up without making a string.
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

WebKitWebView* GtkBackend::view(std::string_view label) {
  Window* window = find(label);
  return window != nullptr ? window->view : nullptr;
}

// Walks the registry and compares pointers. A view whose window was already forgotten gives null,
// and a bridge request from it then carries no caller.
GtkBackend::Window* GtkBackend::window_of_view(WebKitWebView* view) {
  for (auto& [label, window] : windows_) {
    if (window->view == view) return window.get();
  }
  return nullptr;
}

// Called from on_destroy. Takes the window out of the registry at once, so lookups no longer find
// it, but puts off the delete. When the last site window goes, the site context is released too.
void GtkBackend::forget(Window* window) {
  const bool site = std::holds_alternative<SitePage>(window->spec.page);
  const auto found = windows_.find(window->label);
  // The pointer is compared as well as the label, so another window under the same label would be
  // left alone.
  if (found != windows_.end() && found->second.get() == window) {
    // The signal handlers still hold the pointer while this emission runs.
    std::unique_ptr<Window> gone = std::move(found->second);
    windows_.erase(found);
    // The idle callback does nothing but end its source; the delete sits in the destroy notify,
    // which GLib calls when the source is removed. Ownership passes to GLib through release().
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, gone.release(),
        [](gpointer data) { delete static_cast<Window*>(data); });
  }
  // Counted after the erase, so the window being forgotten is not among them. With two site
  // windows, closing the first keeps the context and closing the second drops it.
  const bool sites_left = std::ranges::any_of(
      windows_, [](const auto& entry) { return std::holds_alternative<SitePage>(entry.second->spec.page); });
  if (site && !sites_left && site_context_ != nullptr) {
    g_object_unref(site_context_);
    // Cleared so that no pointer to a context we no longer hold stays behind.
    site_context_ = nullptr;
  }
}

std::optional<WindowInfo> GtkBackend::find_window(std::string_view label) {
  Window* window = find(label);
  if (window == nullptr) return std::nullopt;
  return WindowInfo{
      .label = window->label,
      .kind = std::holds_alternative<SitePage>(window->spec.page) ? WindowKind::Site : WindowKind::AppPage,
      .url = text_or_empty(webkit_web_view_get_uri(window->view)),
      .title = text_or_empty(gtk_window_get_title(window->window)),
      .visible = gtk_widget_get_mapped(GTK_WIDGET(window->window)) != FALSE,
      .init_scripts = window->spec.init_scripts,
  };
}

std::vector<WindowInfo> GtkBackend::list_windows() {
  std::vector<WindowInfo> list;
  for (const auto& [label, window] : windows_) {
    if (auto info = find_window(label)) list.push_back(std::move(*info));
  }
  return list;
}

void GtkBackend::show(std::string_view label) {
  if (Window* window = find(label)) gtk_widget_show(GTK_WIDGET(window->window));
}

void GtkBackend::hide(std::string_view label) {
  if (Window* window = find(label)) {
    // A hidden view may never see the button's release, so a press left over from before must not
    // start a drag later.
    window->press.reset();
    gtk_widget_hide(GTK_WIDGET(window->window));
  }
}

void GtkBackend::unminimize(std::string_view label) {
  if (Window* window = find(label)) gtk_window_deiconify(window->window);
}

void GtkBackend::focus(std::string_view label) {
  // Presenting would also map a hidden window; focus alone must not show it.
  Window* window = find(label);
  if (window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window->window))) gtk_window_present(window->window);
}

void GtkBackend::minimize(std::string_view label) {
  if (Window* window = find(label)) gtk_window_iconify(window->window);
}

void GtkBackend::toggle_maximize(std::string_view label) {
  Window* window = find(label);
  if (window == nullptr) return;
  if (gtk_window_is_maximized(window->window)) {
    gtk_window_unmaximize(window->window);
  } else {
    gtk_window_maximize(window->window);
  }
}

// Works only between a recorded press and its release; a call from the page at another time does
// nothing. The window manager gets the button, position and time of the original press, from which
// it carries the drag on.
void GtkBackend::begin_move_drag(std::string_view label) {
  Window* window = find(label);
  if (window == nullptr || !window->press) return;
  const Press press = *window->press;
  window->press.reset();  // one drag per press
  gtk_window_begin_move_drag(window->window, static_cast<gint>(press.button), press.x_root, press.y_root, press.time);
}

// The polite way to close: it leads to the delete event, so on_delete asks the shell, which may
// prevent it.
void GtkBackend::request_close(std::string_view label) {
  if (Window* window = find(label)) gtk_window_close(window->window);
}

// Skips the question in on_delete. The destroy signal runs inside this call, so the label is out
// of the registry when it returns.
void GtkBackend::destroy(std::string_view label) {
  if (Window* window = find(label)) gtk_widget_destroy(GTK_WIDGET(window->window));
}

void GtkBackend::set_title(std::string_view label, std::string_view title) {
  if (Window* window = find(label)) {
    // GTK wants null-terminated text, which a string_view does not promise.
    const std::string text(title);
    gtk_window_set_title(window->window, text.c_str());
  }
}

bool GtkBackend::is_focused(std::string_view label) {
  Window* window = find(label);
  return window != nullptr && gtk_window_is_active(window->window);
}

bool GtkBackend::pointer_inside(std::string_view label) {
  Window* window = find(label);
  // The mapped test comes first because a window that was never shown has no GDK surface to ask.
  if (window == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window->window))) return false;
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window->window));
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(surface));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return false;
  int x = 0;
  int y = 0;
  gdk_window_get_device_position(surface, pointer, &x, &y, nullptr);
  // The position is relative to the surface: negative to the left or above, and for a width of 800
  // inside from 0 to 799.
  return x >= 0 && y >= 0 && x < gdk_window_get_width(surface) && y < gdk_window_get_height(surface);
}

// Reads the flag that show and hide set, so a minimised window still counts as visible.
bool GtkBackend::is_visible(std::string_view label) {
  Window* window = find(label);
  return window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window->window));
}

// Answers from the state last reported to on_state. Minimising is a request to the window manager,
// so right after minimize this can still be false.
bool GtkBackend::is_minimized(std::string_view label) {
  Window* window = find(label);
  return window != nullptr && (window->state & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

}  // namespace zarn::shell::gtk
