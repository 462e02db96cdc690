// The diagnostics commands of the page's support features: whether the
// hidden shortcuts may act, the encrypted export and opening the logs
// folder. The window check and the Downloads lookup come before the gate,
// so a refused export takes no slot.
#include "blocking.hpp"
#include "desktop_core/try.hpp"
#include "commands/families.hpp"
#include "diagnostics/diagnostics_export.hpp"
#include "platform/file.hpp"
#include "platform/known_folders.hpp"
#include "shell/plugins/plugins.hpp"

namespace zarn::commands {

namespace {
constexpr std::string_view logs_create_failed_text = "无法创建本机诊断日志目录。";
constexpr std::string_view logs_open_failed_text = "无法打开本机诊断日志目录。";
}  // namespace

asio::awaitable<Outcome> diagnostic_shortcut_available(AppRef app, CallingWindow window) {
  auto allowed = co_await app::diagnostic_shortcut_allowed(app.app, window.label);
  co_return Json(allowed.has_value() && *allowed);
}

asio::awaitable<Outcome> export_task_diagnostics(AppRef app, CallingWindow window, State<BlockingGate> local,
                                                 State<TaskDiagnosticsDirectory> directory) {
  auto allowed = co_await app::diagnostic_shortcut_allowed(app.app, window.label);
  if (!allowed.has_value() || !*allowed) co_return std::unexpected(std::string(app::shortcut_refused_text));
  auto downloads = platform::downloads_dir();
  if (!downloads) co_return std::unexpected(std::string(app::no_downloads_text));
  // Bodies are named before the co_await (see record_user_action).
  auto body = [&opener = app.app.opener(), logs = directory.value.path, folder = *downloads]() -> Outcome {
    ZARN_TRY(exported, app::export_diagnostics_archive(logs, folder, opener));
    return model::to_json(exported);
  };
  co_return co_await app::run_blocking(app.app.runtime(), local.value, std::move(body));
}

asio::awaitable<Outcome> open_task_diagnostics(AppRef app, State<BlockingGate> local,
                                               State<TaskDiagnosticsDirectory> directory) {
  auto body = [&opener = app.app.opener(), logs = directory.value.path]() -> Outcome {
    if (!platform::create_private_dirs(logs)) return std::unexpected(std::string(logs_create_failed_text));
    if (!opener.open(logs.string())) return std::unexpected(std::string(logs_open_failed_text));
    return Json(nullptr);
  };
  co_return co_await app::run_blocking(app.app.runtime(), local.value, std::move(body));
}

}  // namespace zarn::commands
