#include "app_context.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/file.hpp"
#include "platform/process.hpp"
#include "shopdesk/app_settings.hpp"
#include "shopdesk/build_settings.hpp"

namespace zarn::ui_config {

std::string configured_csp() {
  return fmt::format(
      "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: {} {}; frame-src {} {}",
      settings::wechat_avatar_origin_1, settings::wechat_avatar_origin_2, settings::test_service_origin,
      settings::service_origin);
}

namespace {

// The built-ins the page uses, each granted to the main window only; every
// other built-in is refused by being absent.
std::map<std::string, std::vector<std::string>, std::less<>> builtin_permission_table() {
  std::map<std::string, std::vector<std::string>, std::less<>> table;
  for (const char* name : {"app.version", "app.identifier", "event.listen", "event.unlisten", "window.minimize",
                           "window.toggle_maximize", "window.close", "window.start_dragging",
                           "window.double_click_maximize"})
    table.emplace(name, std::vector<std::string>{std::string(main_window_label)});
  return table;
}

// Present only when the build carries an update key.
std::optional<UpdaterEntry> updater_entry() {
  if (shopdesk::build::update_pubkey.empty()) return std::nullopt;
  return UpdaterEntry{.endpoints = {update_feed_url()},
                      .pubkey = std::string(shopdesk::build::update_pubkey),
                      .require_signed_version = true,
                      .windows_install_mode = "basicUi"};
}

// The version of this build. A test build may be told another by the file
// shopdesk-test-version beside the program, so that the install test can
// offer a package of this same build as a newer version.
std::string running_version() {
  std::string version(shopdesk::build::app_version);
  if constexpr (shopdesk::build::test_seams) {
    if (auto program = platform::current_exe()) {
      if (auto text = platform::read_file(program->parent_path() / shopdesk::build::seam::version_file)) {
        std::string stated(text->begin(), text->end());
        while (!stated.empty() && (stated.back() == '\n' || stated.back() == ' ')) stated.pop_back();
        if (!stated.empty()) version = std::move(stated);
      }
    }
  }
  return version;
}

}  // namespace

std::string update_feed_url() {
  if constexpr (shopdesk::build::test_seams) {
    if (const char* url = std::getenv(shopdesk::build::seam::update_feed_url); url && *url) return url;
  }
  return std::string(shopdesk::build::update_feed_url);
}

AppContext build_app_context(std::span<const shell::EmbeddedAsset> assets) {
  return AppContext{
      .product_name = "Valtmoren Shopdesk",
      .version = running_version(),
      .identifier = "com.zarn.shopdesk",
      .package_name = "zarn-shopdesk",
      .main_window = WindowEntry{.label = std::string(main_window_label),
                                 .title = "Valtmoren跨境工具箱桌面端",
                                 .width = 1500,
                                 .height = 850,
                                 .min_width = 620,
                                 .min_height = 520,
                                 .decorated = false,
                                 .centred = true,
                                 .visible = true,
                                 .page = "index.html"},
      .csp = configured_csp(),
      .updater = updater_entry(),
      .icon_png = std::vector<std::uint8_t>(default_icon_png().begin(), default_icon_png().end()),
      .builtin_permissions = builtin_permission_table(),
      .assets = assets,
  };
}

}  // namespace zarn::ui_config
