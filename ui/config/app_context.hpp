// The program's built-in configuration: identity, the main window entry, the
// page's content security policy, the plug-in entries and the permission
// table of the page's built-in commands. Built once, before the loop runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/embedded_assets.hpp"

namespace zarn::ui_config {

// The label of the main window: the page's own window, the one the tray
// and a second start show.
inline constexpr std::string_view main_window_label = "main";

struct WindowEntry {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool decorated = true;
  bool centred = true;
  bool visible = true;
  std::string page;  // inside the embedded files
};

struct UpdaterEntry {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = true;
  std::string windows_install_mode;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  WindowEntry main_window;
  std::string csp;
  // Present only in builds with an update channel.
  std::optional<UpdaterEntry> updater;
  // The default window icon as PNG bytes; empty when there is none.
  std::vector<std::uint8_t> icon_png;
  // Built-in command -> window labels that may call it.
  std::map<std::string, std::vector<std::string>, std::less<>> builtin_permissions;
  std::span<const shell::EmbeddedAsset> assets;
};

// The configured policy, five directives, without script-src.
std::string configured_csp();

// The default window icon, PNG bytes.
std::span<const std::uint8_t> default_icon_png() noexcept;

// The update feed: the built-in address; in test builds
// SHOPDESK_TEST_UPDATE_FEED_URL may point it at a local server.
std::string update_feed_url();

AppContext build_app_context(std::span<const shell::EmbeddedAsset> assets);

}  // namespace zarn::ui_config
