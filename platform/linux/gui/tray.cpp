// The tray on Linux: an ayatana AppIndicator (StatusNotifierItem) with a GTK
// menu. The indicator takes pictures only as icon names, so the image is
// written once as a PNG into a private folder of the user's runtime
// directory and named from there. The test seam (see tray.hpp; test builds
// only) is a FIFO read on the main loop, so an activated item runs exactly
// where a menu click would.
#include <platform/tray.hpp>

#include <libayatana-appindicator/app-indicator.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shopdesk/build_settings.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

IoError gerror_to_io(GError* error, std::string_view what) {
  std::string text(what);
  if (error != nullptr) {
    text += ": ";
    text += error->message;
    g_error_free(error);
  }
  return IoError::custom(IoKind::Other, std::move(text));
}

// Writes the picture where the indicator can find it by name.
IoResult<fs::path> write_icon(const std::string& id, const std::vector<std::uint8_t>& png) {
  fs::path dir = fs::path(g_get_user_runtime_dir()) / (id + "-tray");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(IoError::from_os(ec.value()));
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(IoError::last_os_error());
  fs::path file = dir / (id + ".png");
  GError* error = nullptr;
  if (!g_file_set_contents(file.c_str(), reinterpret_cast<const gchar*>(png.data()), static_cast<gssize>(png.size()),
                           &error)) {
    return std::unexpected(gerror_to_io(error, "cannot write the tray image"));
  }
  return file;
}

class IndicatorTray final : public Tray {
 public:
  explicit IndicatorTray(TraySpec spec) : spec_(std::move(spec)) {}

  ~IndicatorTray() override {
    if (fifo_watch_ != 0) g_source_remove(fifo_watch_);
    if (fifo_ != nullptr) g_io_channel_unref(fifo_);
    if (indicator_ != nullptr) g_object_unref(indicator_);
  }

  IoResult<void> build() {
    menu_ = gtk_menu_new();
    for (const TrayItem& item : spec_.items) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      g_object_set_data_full(G_OBJECT(entry), "zarn-tray-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", reinterpret_cast<GCallback>(&IndicatorTray::on_menu_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry);
    }
    gtk_widget_show_all(menu_);

    std::string icon_name;
    std::string theme_path;
    if (!spec_.image_png.empty()) {
      auto file = write_icon(spec_.id, spec_.image_png);
      if (!file) return std::unexpected(file.error());
      icon_name = file->stem().string();
      theme_path = file->parent_path().string();
    }
    indicator_ = app_indicator_new(spec_.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator_ == nullptr) return std::unexpected(IoError::custom(IoKind::Other, "cannot create the tray icon"));
    if (!theme_path.empty()) app_indicator_set_icon_theme_path(indicator_, theme_path.c_str());
    if (!icon_name.empty()) app_indicator_set_icon_full(indicator_, icon_name.c_str(), spec_.tooltip.c_str());
    // StatusNotifier hosts show the title as the icon's tooltip.
    app_indicator_set_title(indicator_, spec_.tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);

    if constexpr (shopdesk::build::test_seams) {
      if (const char* dir = std::getenv(shopdesk::build::seam::tray_dir); dir != nullptr && *dir != '\0') {
        return open_test_seam(dir);
      }
    }
    return {};
  }

  void activate(std::string_view item_id) override {
    if (spec_.on_item) spec_.on_item(item_id);
  }

  void set_tooltip(std::string_view tooltip) override {
    spec_.tooltip = tooltip;
    app_indicator_set_title(indicator_, spec_.tooltip.c_str());
    if constexpr (shopdesk::build::test_seams) write_test_state();
  }

 private:
  static void on_menu_item(GtkMenuItem* entry, gpointer self) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "zarn-tray-id"));
    static_cast<IndicatorTray*>(self)->activate(id != nullptr ? id : "");
  }

  IoResult<void> write_test_state() const {
    if (test_dir_.empty()) return {};
    std::ofstream out(test_dir_ / "tray.txt", std::ios::trunc);
    out << "tooltip=" << spec_.tooltip << '\n';
    for (const TrayItem& item : spec_.items) out << "item=" << item.id << ' ' << item.text << '\n';
    if (!out) return std::unexpected(IoError::custom(IoKind::Other, "cannot write tray.txt"));
    return {};
  }

  IoResult<void> open_test_seam(const fs::path& dir) {
    test_dir_ = dir;
    if (auto written = write_test_state(); !written) return written;
    const fs::path fifo = dir / "tray.in";
    if (::mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) return std::unexpected(IoError::last_os_error());
    // Read and write, so the FIFO never reports end of file between writers.
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    fifo_ = g_io_channel_unix_new(fd);
    g_io_channel_set_close_on_unref(fifo_, TRUE);
    fifo_watch_ = g_io_add_watch(fifo_, G_IO_IN, &IndicatorTray::on_fifo, this);
    return {};
  }

  static gboolean on_fifo(GIOChannel* channel, GIOCondition, gpointer self) {
    auto* tray = static_cast<IndicatorTray*>(self);
    char buffer[256];
    ssize_t got = 0;
    while ((got = ::read(g_io_channel_unix_get_fd(channel), buffer, sizeof buffer)) > 0) {
      tray->pending_.append(buffer, static_cast<std::size_t>(got));
    }
    for (std::size_t end = tray->pending_.find('\n'); end != std::string::npos; end = tray->pending_.find('\n')) {
      std::string id = tray->pending_.substr(0, end);
      tray->pending_.erase(0, end + 1);
      if (!id.empty()) tray->activate(id);
    }
    return G_SOURCE_CONTINUE;
  }

  TraySpec spec_;
  GtkWidget* menu_ = nullptr;  // owned by the indicator once set
  AppIndicator* indicator_ = nullptr;
  GIOChannel* fifo_ = nullptr;
  guint fifo_watch_ = 0;
  std::string pending_;
  fs::path test_dir_;  // the test seam's folder; empty without it
};

}  // namespace

IoResult<std::unique_ptr<Tray>> create_tray(TraySpec spec) {
  auto tray = std::make_unique<IndicatorTray>(std::move(spec));
  if (auto built = tray->build(); !built) return std::unexpected(built.error());
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace platform
