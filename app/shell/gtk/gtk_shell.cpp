// The backend's loop, cross-thread posting, exit, tray and message box
// (the platform's, which carries the box's test seam).
// Windows are in windows.cpp, the two schemes in page_scheme.cpp and
// ipc_scheme.cpp, the WebKit context in webkit.cpp.
#include "gtk_shell.hpp"

#include "platform/dialog.hpp"
#include "platform/known_folders.hpp"
#include "webkit.hpp"

namespace zarn::shell::gtk {

GtkBackend::GtkBackend() = default;

GtkBackend::~GtkBackend() {
  if (app_context_ != nullptr) g_object_unref(app_context_);
  if (site_context_ != nullptr) g_object_unref(site_context_);
}

Result<void, std::string> GtkBackend::init(App& app) {
  app_ = &app;
  // Docks and task switchers join a window to its menu entry, which is named
  // after the identifier, by the window's class (X11: WM_CLASS, from the
  // program name and class) or its application id (Wayland: the program
  // name). Without this both would be the executable's file name.
  const std::string& identifier = app.config().identifier;
  if (!identifier.empty()) g_set_prgname(identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open a display for the GTK toolkit");
  if (!identifier.empty()) gdk_set_program_class(identifier.c_str());
  return {};
}

int GtkBackend::run_loop(std::function<void()> ready) {
  auto* once = new std::function<void()>(std::move(ready));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      once, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  gtk_main();
  return exit_code_;
}

void GtkBackend::post_main(std::function<void()> fn) {
  // Always queued, never run inline, even from the main thread: a reply
  // must not re-enter the handler that is sending it.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void GtkBackend::quit(int code) {
  exit_code_ = code;
  quitting_ = true;
  gtk_main_quit();
}

WebKitWebContext* GtkBackend::context_for(WindowKind kind) {
  if (kind == WindowKind::Site) {
    // No scheme of ours and nothing on disk: ipc: does not even resolve there.
    if (site_context_ == nullptr) {
      site_context_ = webkit_web_context_new_ephemeral();
      refuse_downloads(site_context_);
    }
    return site_context_;
  }
  if (app_context_ == nullptr) {
    if (auto base = platform::local_app_data_dir(); base && !app_->config().identifier.empty()) {
      storage_root_ = *base / app_->config().identifier / "webview";
    }
    app_context_ = new_app_context(storage_root_, {.page = serve_page_request, .ipc = serve_ipc_request, .data = this});
  }
  return app_context_;
}

Result<void, std::string> GtkBackend::set_tray(const TraySpec& spec) {
  platform::TraySpec tray{.id = app_->config().identifier.empty() ? "shopdesk" : app_->config().identifier,
                          .tooltip = spec.tooltip,
                          .items = {},
                          .image_png = spec.icon_png,
                          .on_item = [this](std::string_view id) { tray_item(*app_, id); }};
  for (const TrayItem& item : spec.items) tray.items.push_back({item.id, item.text});
  auto made = platform::create_tray(std::move(tray));
  if (!made) return std::unexpected(made.error().message);
  tray_ = std::move(*made);
  return {};
}

void GtkBackend::set_tray_tooltip(std::string_view tooltip) {
  if (tray_) tray_->set_tooltip(tooltip);
}

namespace {

platform::dialog::Level dialog_level(MessageLevel level) {
  using platform::dialog::Level;
  return level == MessageLevel::Error ? Level::Error : level == MessageLevel::Warning ? Level::Warning : Level::Info;
}

}  // namespace

void GtkBackend::message_box(std::string_view title, std::string_view text, MessageLevel level) {
  platform::dialog::message_box(title, text, dialog_level(level));
}

std::size_t GtkBackend::choose(std::string_view title, std::string_view text, MessageLevel level,
                               std::span<const std::string_view> buttons) {
  return platform::dialog::choose(title, text, dialog_level(level), buttons);
}

}  // namespace zarn::shell::gtk
