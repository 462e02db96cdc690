// Command bodies of the desktop settings: the data folder and the start with the session.
#include "commands/families.hpp"
#include "shell/plugins/plugins.hpp"

namespace zarn::commands {

namespace {
constexpr std::string_view open_data_directory_failed_text = "无法打开客户端数据目录。";
constexpr std::string_view invalid_utf8_path_text = "path contains invalid UTF-8 characters";

// Whether the bytes are UTF-8 that a JSON text can carry.
bool valid_utf8(std::string_view text) {
  // The check is `dump` itself: its default error handling is strict and throws on a bad byte,
  // such as a lone 0xFF. The text it makes is not needed.
  try {
    (void)Json(std::string(text)).dump();
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}
}  // namespace

// `Json(text)` takes any bytes and would fail only later, when the answer is written out, so the
// path is tested first and a bad one becomes an ordinary error.
Outcome desktop_data_directory(State<DesktopDataDirectory> directory) {
  const std::string text = directory.value.path.string();
  if (!valid_utf8(text)) return std::unexpected(std::string(invalid_utf8_path_text));
  return Json(text);
}

asio::awaitable<Outcome> open_desktop_data_directory(AppRef app, State<BlockingGate> local,
                                                     State<DesktopDataDirectory> directory) {
  // The path is copied into the body, while the opener is a reference obtained from the app and
  // must outlive the run on the pool.
  auto body = [&opener = app.app.opener(), path = directory.value.path]() -> Outcome {
    if (!opener.open(path.string())) return std::unexpected(std::string(open_data_directory_failed_text));
    return Json(nullptr);
  };
  co_return co_await app::run_blocking(app.app.runtime(), local.value, std::move(body));
}

asio::awaitable<Outcome> set_autostart(AppRef app, State<BlockingGate> local, Arg<bool> enabled) {
  auto body = [&autostart = app.app.autostart(), on = enabled.value]() -> Outcome {
    // Sets the wanted state and does not toggle, so sending the same value twice asks for the same
    // thing. An error's own text goes to the page.
    auto done = on ? autostart.enable() : autostart.disable();
    if (!done) return std::unexpected(std::move(done).error());
    return Json(nullptr);
  };
  co_return co_await app::run_blocking(app.app.runtime(), local.value, std::move(body));
}

asio::awaitable<Outcome> autostart_enabled(AppRef app, State<BlockingGate> local) {
  auto body = [&autostart = app.app.autostart()]() -> Outcome {
    return shell::map_value(autostart.is_enabled(), [](bool on) { return Json(on); });
  };
  co_return co_await app::run_blocking(app.app.runtime(), local.value, std::move(body));
}

}  // namespace zarn::commands
