// The application shell: the handle `App` that the program's start-up,
// window rules and commands use, and the seam `ShellBackend` that a
// windowing backend (GTK + WebKitGTK here, a WebView2 one later) implements.
//
// Threads: everything on the backend seam is called on the main (UI)
// thread unless it says otherwise. `post_main` is the only entry that any
// thread may call. The backend calls back into the shell through the free
// functions at the end of this file, also on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/state_registry.hpp"

namespace zarn::shell {

template <class T, class E>
using Result = std::expected<T, E>;

// The result with its error turned by `f` (the library's own monadic
// members are missing from this compiler's std::expected).
template <class T, class E, class F>
auto map_error(std::expected<T, E>&& result, F&& f) -> std::expected<T, std::invoke_result_t<F&, E&>> {
  if (!result) return std::unexpected(f(result.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

// The value turned by `f`, the error kept.
template <class T, class E, class F>
auto map_value(std::expected<T, E>&& result, F&& f) -> std::expected<std::invoke_result_t<F&, T&>, E> {
  if (!result) return std::unexpected(std::move(result.error()));
  return f(*result);
}

using Json = nlohmann::ordered_json;
// Request headers, names in lower case.
using Headers = std::map<std::string, std::string>;
using Bytes = std::vector<std::uint8_t>;

class App;
class Opener;
class Autostart;
class Runtime;
class IpcHub;
struct Call;

// ---- windows ---------------------------------------------------------------

// A page of our own, served by `serve_asset` ("/" or "/index.html").
struct AppPage {
  std::string path = "/";
};
// An outside site, in its own non-persistent context with no bridge.
struct SitePage {
  std::string url;
};

enum class WindowKind : std::uint8_t { AppPage, Site };

struct WindowSpec {
  std::string label;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;   // 0: no minimum
  int min_height = 0;
  bool decorated = true;
  bool centred = true;
  bool visible = true;  // mapped right after creation
  Bytes icon_png;       // the window's icon, PNG bytes; empty: the toolkit's default
  // Create the view without loading its page; `ShellBackend::load` starts it.
  bool defer_load = false;
  std::variant<AppPage, SitePage> page;
  // Run at document start in the top frame, before page code, in order.
  std::vector<std::string> init_scripts;
  // Top-level navigations: true lets the view go to `url`. Unset: app pages
  // may navigate only inside our page origin, site windows nowhere else.
  std::function<bool(std::string_view url)> allow_navigation;
  // A page's request for a new window (the engine's own pop-up is always
  // refused); unset ignores it.
  std::function<void(std::string_view url)> on_new_window;
};

struct WindowInfo {
  std::string label;
  WindowKind kind = WindowKind::AppPage;
  std::string url;    // current address of the view
  std::string title;
  bool visible = false;
  std::vector<std::string> init_scripts;
};

enum class WindowEventKind : std::uint8_t {
  CloseRequested,  // the user or `request_close`; set `prevent` to keep the window
  Destroyed,
  // The engine process behind the window's page ended while the program
  // runs: the view shows its last picture and answers nothing until it is
  // loaded again (`ShellBackend::reload`).
  PageProcessEnded,
};

// Why a page's process ended (PageProcessEnded).
enum class PageEndReason : std::uint8_t {
  Crashed,      // it died: a fault of its own, or killed from outside
  MemoryLimit,  // the engine ended it for using too much memory
  Terminated,   // the engine was asked to end it
};

struct WindowEvent {
  std::string label;
  WindowEventKind kind = WindowEventKind::CloseRequested;
  bool prevent = false;
  PageEndReason page_end = PageEndReason::Crashed;  // PageProcessEnded only
};

// ---- tray ------------------------------------------------------------------

struct TrayItem {
  std::string id;    // "show", "quit"
  std::string text;  // the menu text
};

struct TraySpec {
  std::string tooltip;
  Bytes icon_png;  // the window/tray icon, PNG bytes
  std::vector<TrayItem> items;
};

// ---- message box -----------------------------------------------------------

enum class MessageLevel : std::uint8_t { Info, Warning, Error };

// ---- the bridge ------------------------------------------------------------

// The view a bridge request came from, as the backend's own window registry
// knows it. Never taken from page data.
struct CallerView {
  std::string label;
  WindowKind kind = WindowKind::AppPage;
  std::string url;  // the view's current address
};

struct IpcRequest {
  std::string method;                 // "POST", "OPTIONS", ...
  std::string path;                   // after "ipc://localhost/": "cmd/<name>", "shell/<builtin>"
  std::optional<std::string> origin;  // the engine-set Origin header, when present
  std::optional<CallerView> caller;   // none: not a view of ours
  Headers headers;                    // every request header, names in lower case
  Bytes body;
};

struct HttpReply {
  int status = 200;
  Headers headers;  // response headers to set, as given
  std::string body;
};

// How the backend finishes the engine's request; called exactly once, on the
// main thread. A request whose page has gone may be finished all the same.
using ReplySink = std::function<void(HttpReply reply)>;

// A page file for the app scheme (and the test bridge). 404 when missing.
struct AssetResponse {
  int status = 200;
  std::string mime;
  Headers headers;  // Content-Security-Policy for HTML
  std::string body;
};

// ---- the seam --------------------------------------------------------------

class ShellBackend {
 public:
  virtual ~ShellBackend() = default;

  // Toolkit start (gtk_init_check). An error ends the program with exit 1.
  // `app` stays valid for the backend's whole life.
  virtual Result<void, std::string> init(App& app) = 0;
  // Runs the main loop; `ready` is called once from inside it, first. Returns
  // the code given to `quit`.
  virtual int run_loop(std::function<void()> ready) = 0;
  // Any thread: run `fn` on the main thread soon (default priority, so replies
  // are not starved by drawing).
  virtual void post_main(std::function<void()> fn) = 0;
  virtual void quit(int code) = 0;

  // Windows by label. Operations on a missing label do nothing (false/none).
  virtual Result<void, std::string> create_window(const WindowSpec& window) = 0;
  virtual void load(std::string_view label) = 0;  // start a deferred page load
  // Loads the view's current page again (its first page when it has none).
  virtual void reload(std::string_view label) = 0;
  virtual std::optional<WindowInfo> find_window(std::string_view label) = 0;
  virtual std::vector<WindowInfo> list_windows() = 0;
  virtual void show(std::string_view label) = 0;
  virtual void hide(std::string_view label) = 0;
  virtual void unminimize(std::string_view label) = 0;
  virtual void focus(std::string_view label) = 0;
  virtual void minimize(std::string_view label) = 0;
  virtual void toggle_maximize(std::string_view label) = 0;
  // The page's double click on its drag region; a backend with its own
  // double-click handling may do more than toggle.
  virtual void double_click_maximize(std::string_view label) { toggle_maximize(label); }
  // Move-drag with the press the view last recorded; no press current: nothing.
  virtual void begin_move_drag(std::string_view label) = 0;
  // Raises CloseRequested as a user close would.
  virtual void request_close(std::string_view label) = 0;
  virtual void destroy(std::string_view label) = 0;
  virtual void set_title(std::string_view label, std::string_view title) = 0;
  virtual bool is_focused(std::string_view label) = 0;
  virtual bool pointer_inside(std::string_view label) = 0;
  virtual bool is_visible(std::string_view label) = 0;
  virtual bool is_minimized(std::string_view label) = 0;

  // Tray: shown once set; item activations come back through `tray_item`.
  virtual Result<void, std::string> set_tray(const TraySpec& tray) = 0;
  virtual void set_tray_tooltip(std::string_view tooltip) = 0;

  // A modal box; returns when the user closes it.
  virtual void message_box(std::string_view title, std::string_view text, MessageLevel level) = 0;
  // A modal box with one to three buttons; returns the index of the one
  // chosen. The last is the default and the cancel (Enter, Escape, the
  // close button): make it the harmless answer.
  virtual std::size_t choose(std::string_view title, std::string_view text, MessageLevel level,
                             std::span<const std::string_view> buttons) = 0;
};

// ---- what the backend calls (main thread) -----------------------------------

// One bridge request; `reply` is called exactly once, maybe later.
void handle_ipc(App& app, IpcRequest request, ReplySink reply);
// A file of our page for the app scheme; `path` is the URI path as received.
AssetResponse serve_asset(const App& app, std::string_view path);
// Close requests, destruction of a window and the end of its page's process.
void window_event(App& app, WindowEvent& event);
// The view of `label` committed a new main-frame load: its poll queue,
// listeners and channels start afresh.
void page_committed(App& app, std::string_view label);
// A tray menu item was chosen.
void tray_item(App& app, std::string_view id);

// ---- the application handle -------------------------------------------------

// What the program tells the shell about itself before the loop runs.
struct ShellConfig {
  std::string version;     // answered to the page's app.version
  std::string identifier;  // answered to app.identifier
  // The page's Content-Security-Policy before the scripts' hash sources.
  std::string csp;
  // The program's icon, PNG bytes: every window the program opens shows it.
  Bytes icon_png;
  // Built-in command name -> window labels that may call it (exact match).
  std::map<std::string, std::vector<std::string>, std::less<>> builtin_permissions;
};

// Handlers the program installs before the loop runs.
struct Handlers {
  // Every program command call (cmd/<name>); see ipc.hpp for `Call`. False:
  // not handled, and the shell answers "Command <name> not found" with the
  // call's responder. True: the handler took the responder.
  std::function<bool(Call& call)> invoke;
  std::function<void(WindowEvent& event)> window_event;
  std::function<void(std::string_view id)> tray_item;
};

class App {
 public:
  explicit App(ShellBackend& backend);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  ShellBackend& backend() noexcept { return backend_; }
  Runtime& runtime() noexcept { return *runtime_; }
  IpcHub& ipc() noexcept { return *ipc_; }

  // Managed states: written only during set-up, read afterwards without locks.
  template <class T>
  bool manage(T value) {
    return states_.manage(std::move(value));
  }
  template <class T>
  const T* state() const noexcept {
    return states_.get<T>();
  }
  StateRegistry& states() noexcept { return states_; }
  void freeze_states() noexcept { states_.freeze(); }

  Handlers& handlers() noexcept { return handlers_; }

  // Facilities registered by the program at start (see plugins.hpp).
  void set_opener(std::shared_ptr<Opener> opener) { opener_ = std::move(opener); }
  Opener& opener() const noexcept { return *opener_; }
  void set_autostart(std::shared_ptr<const Autostart> autostart) { autostart_ = std::move(autostart); }
  const Autostart& autostart() const noexcept { return *autostart_; }
  ShellConfig& config() noexcept { return config_; }
  const ShellConfig& config() const noexcept { return config_; }

  // Any thread: queue `event` for the view of `label` if its page listens.
  // The result comes back on the main thread; callers may ignore it.
  void emit_to(std::string label, std::string event, Json payload,
               std::function<void(Result<void, std::string>)> done = {});

  // Any thread: ends the main loop with `code` (the exit road follows).
  void exit(int code);

 private:
  ShellBackend& backend_;
  StateRegistry states_;
  Handlers handlers_;
  ShellConfig config_;
  std::shared_ptr<Opener> opener_;
  std::shared_ptr<const Autostart> autostart_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<IpcHub> ipc_;
};

}  // namespace zarn::shell
