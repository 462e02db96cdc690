// The GTK 3 + WebKitGTK backend of the shell. One object per process, used
// on the GTK main thread (post_main excepted). Windows live in a registry by
// label; the view of each is the only way a bridge request is tied to a
// label, so labels never come from page data.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tray.hpp"
#include "shell/shell.hpp"

namespace zarn::shell::gtk {

class GtkBackend final : public ShellBackend {
 public:
  GtkBackend();
  ~GtkBackend() override;
  GtkBackend(const GtkBackend&) = delete;
  GtkBackend& operator=(const GtkBackend&) = delete;

  Result<void, std::string> init(App& app) override;
  int run_loop(std::function<void()> ready) override;
  void post_main(std::function<void()> fn) override;
  void quit(int code) override;

  Result<void, std::string> create_window(const WindowSpec& spec) override;
  void load(std::string_view label) override;
  void reload(std::string_view label) override;
  std::optional<WindowInfo> find_window(std::string_view label) override;
  std::vector<WindowInfo> list_windows() override;
  void show(std::string_view label) override;
  void hide(std::string_view label) override;
  void unminimize(std::string_view label) override;
  void focus(std::string_view label) override;
  void minimize(std::string_view label) override;
  void toggle_maximize(std::string_view label) override;
  void begin_move_drag(std::string_view label) override;
  void request_close(std::string_view label) override;
  void destroy(std::string_view label) override;
  void set_title(std::string_view label, std::string_view title) override;
  bool is_focused(std::string_view label) override;
  bool pointer_inside(std::string_view label) override;
  bool is_visible(std::string_view label) override;
  bool is_minimized(std::string_view label) override;

  Result<void, std::string> set_tray(const TraySpec& spec) override;
  void set_tray_tooltip(std::string_view tooltip) override;
  void message_box(std::string_view title, std::string_view text, MessageLevel level) override;
  std::size_t choose(std::string_view title, std::string_view text, MessageLevel level,
                     std::span<const std::string_view> buttons) override;

  // The press a move-drag starts from (the view records it, a release clears it).
  struct Press {
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = 0;
  };

  struct Window {
    std::string label;
    WindowSpec spec;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    std::optional<Press> press;
    GdkWindowState state = static_cast<GdkWindowState>(0);
    GtkBackend* backend = nullptr;
  };

  App& app() { return *app_; }
  // Once the loop is told to end: page processes that end from then on go
  // with the program.
  bool quitting() const { return quitting_; }
  // The window whose view this is, if it is one of ours.
  Window* window_of_view(WebKitWebView* view);
  // The view of a window (the benchmark attaches its probes to it).
  WebKitWebView* view(std::string_view label);

 private:
  Window* find(std::string_view label);
  WebKitWebContext* context_for(WindowKind kind);
  void forget(Window* window);  // the window was destroyed
  static void wire_window(Window& window);
  friend struct WindowSignals;

  App* app_ = nullptr;
  int exit_code_ = 0;
  bool quitting_ = false;
  WebKitWebContext* app_context_ = nullptr;
  WebKitWebContext* site_context_ = nullptr;  // lives while a site window does
  std::optional<std::filesystem::path> storage_root_;
  bool storage_ready_ = false;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::unique_ptr<platform::Tray> tray_;
};

// Scheme handlers (page_scheme.cpp, ipc_scheme.cpp); `data` is the backend.
void serve_page_request(WebKitURISchemeRequest* request, gpointer data);
void serve_ipc_request(WebKitURISchemeRequest* request, gpointer data);

}  // namespace zarn::shell::gtk
