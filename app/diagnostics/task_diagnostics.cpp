// Logging set-up of the desktop program. The logger is one process-wide
// value swapped in whole, so a record never sees a half-built set of sinks;
// each sink serialises its writer with its own lock, as desktop-core's
// writer is used by one thread at a time.
#include "diagnostics/task_diagnostics.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "desktop_core/diagnostic_file.hpp"
#include "platform/process.hpp"
#include "shell/runtime.hpp"

namespace zarn::app {

namespace {

using desktop_core::DiagnosticCategory;

// One hour between two prunings of old diagnostic files.
constexpr auto prune_interval = std::chrono::seconds(3600);

// One target with its own file writer. The mutex makes a Sink impossible to copy or move, which is
// why `Logger` holds each one through a pointer.
struct Sink {
  // A view and not a copy, so the text behind it must outlive the sink.
  std::string_view target;
  std::mutex mutex;
  desktop_core::DiagnosticWriter writer;
  // Guarded by `mutex` like the writer. Once set it stays set, and the target is silent until a
  // new logger is put in place.
  bool broken = false;
  Sink(std::string_view t, const std::filesystem::path& folder, DiagnosticCategory category)
      : target(t), writer(folder, desktop_core::DiagnosticRole::Desktop, category) {}
};

// `log_event` reads through each pointer without a null test, so all four must be filled before
// the logger is published.
struct Logger {
  std::array<std::unique_ptr<Sink>, 4> sinks;
};

// This mutex guards only the pointer, not the sinks behind it. The pointer is null until
// `init_task_logging` has run.
struct LoggerSlot {
  std::mutex mutex;
  std::shared_ptr<Logger> logger;
};

LoggerSlot& logger_slot() {
  static LoggerSlot slot;
  return slot;
}

// The lock covers just the copying of the pointer, so a slow write holds up nobody who wants the
// logger. The caller's copy keeps its logger alive even if another is swapped in meanwhile.
std::shared_ptr<Logger> current_logger() {
  auto& slot = logger_slot();
  std::lock_guard lock(slot.mutex);
  return slot.logger;
}

// The tags stand in the order of the numeric values of `LogLevel`, so a change to the enum must be
// made here too.
std::string_view level_tag(LogLevel level) {
  static constexpr std::array<std::string_view, 5> tags = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  return tags.at(static_cast<std::size_t>(level));
}

// Stored as the list was handed over: one name a line, CR LF line ends.
constexpr std::string_view user_action_list =
    "account.logout\r\naccount.open_registration\r\naccount.password_mode\r\naccount.request_sms\r\n"
    "account.show_password_reset\r\naccount.sms_mode\r\naccount.submit\r\nbrowser.add\r\nbrowser.delete\r\n"
    "browser.edit\r\nbrowser.open_delete\r\nbrowser.open_shop_association\r\nbrowser.open_temu\r\n"
    "browser.login\r\nbrowser.copy_temu_url\r\nbrowser.prefill_temu_login\r\nbrowser.refresh_connection\r\n"
    "browser.save\r\nbrowser.save_shop_association\r\ndesktop.open_data_directory\r\n"
    "desktop.open_connection_check\r\ndesktop.check_connection\r\ndesktop.open_settings\r\n"
    "desktop.toggle_autostart\r\ndevice.authorize\r\ndevice.disconnect\r\ndevice.open_connection\r\n"
    "device.open_selection\r\ndevice.recheck\r\ndevice.refresh\r\ndevice.refresh_authorized_shops\r\n"
    "device.set_current\r\ndiagnostics.export_logs\r\ndiagnostics.open_logs\r\ndiagnostics.probe_shop\r\n"
    "diagnostics.read_sales\r\nplugin.open_query\r\nplugin.query_login_and_shops\r\nreport.edit\r\n"
    "report.open_delete\r\nreport.toggle\r\nreport.view_history\r\nrules.delete\r\nrules.new_or_authorize\r\n"
    "rules.refresh_shops\r\nrules.retry_history\r\nrules.save\r\nrules.search\r\nsetup.download_client\r\n"
    "setup.download_plugin\r\nsetup.open_notice\r\nsetup.open_tutorial\r\nsetup.recheck\r\n"
    "task.apply_photos\r\ntask.edit\r\ntask.filter_history\r\ntask.open_delete\r\ntask.open_photo_slot\r\n"
    "task.open_scope\r\ntask.reset_history_filter\r\ntask.reset_spu_filter\r\ntask.retry_rebind\r\n"
    "task.retry_templates\r\ntask.retry_filter_config\r\ntask.save_scope\r\ntask.set_wechat_in_editor\r\n"
    "task.sync_templates\r\ntask.toggle\r\ntask.toggle_wechat\r\ntask.view_history\r\ntoolbox.close\r\n"
    "toolbox.open_announcement\r\ntoolbox.open_download\r\ntoolbox.open_help\r\ntoolbox.open_order\r\n"
    "toolbox.open_promotion\r\ntoolbox.open_support\r\ntoolbox.retry\r\nupdate.check\r\n"
    "update.hide_reminder\r\nupdate.history\r\nupdate.install\r\nupdate.later\r\nupdate.open\r\n"
    "update.status\r\nwechat.check_following\r\nwechat.open_binding\r\nwechat.open_simulation\r\n"
    "wechat.refresh_profile\r\nwechat.refresh_qr\r\nwechat.replace_binding\r\nwechat.simulation_next\r\n"
    "wechat.simulation_submit_or_refresh\r\nwindow.close\r\nwindow.minimize\r\nwindow.resize\r\n"
    "browser.extension_package\r\nbrowser.extension_package_open\r\nbrowser.extension_package_update\r\n"
    "browser.extension_package_refresh_sources\r\nbrowser.extension_package_open_extensions\r\n";

// The names are views into `text`, which must outlive them. "a.b\r\nc.d\r\n" finds its first line
// end at 4, cuts "a.b\r" down to "a.b" and goes on from 5; after "c.d" the text is empty, so no
// blank name is added.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    // A last line without a line end stops here. Without the break, `npos + 1` would wrap to 0,
    // nothing would be removed and the loop would not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::uint32_t process_id() { return platform::current_pid(); }

// Split once, on the first call; the span stays valid because both the vector and the text it
// views are static.
std::span<const std::string_view> user_action_names() {
  static const std::vector<std::string_view> names = split_lines(user_action_list);
  return names;
}

// An exact match, case included. `record_user_action` logs a name only if it passes here, so free
// text from the page does not reach the log that way.
bool is_user_action(std::string_view name) {
  for (auto listed : user_action_names())
    if (listed == name) return true;
  return false;
}

// May drop a message without telling the caller: when the level lies past Info, before a logger is
// set, when no sink has the target, or when that sink is broken.
void log_event(std::string_view target, LogLevel level, std::string_view message) {
  if (level > LogLevel::Info) return;
  auto logger = current_logger();
  if (!logger) return;
  for (auto& sink : logger->sinks) {
    if (sink->target != target) continue;
    std::lock_guard lock(sink->mutex);
    if (sink->broken) return;
    try {
      // A false result is reported on stderr and the sink stays in use; only an exception marks it
      // broken.
      if (!desktop_core::write_diagnostic_line(sink->writer, level_tag(level), message))
        std::fputs("Desktop diagnostic write failed\n", stderr);
    } catch (...) {
      // A writer left mid-record is not trusted again.
      sink->broken = true;
    }
    return;
  }
}

void init_task_logging(shell::App& app, const std::filesystem::path& state_path, std::string_view version) {
  // The logs folder lies beside the state file: `data/state.db` gives `data/logs`.
  const auto logs = state_path.parent_path() / "logs";
  app.manage(TaskDiagnosticsDirectory{logs});

  auto logger = std::make_shared<Logger>();
  // Paired by index with `diagnostic_categories`, so the two lists must keep the same order.
  const std::array<std::string_view, 4> targets = {task_target, plugin_messaging_target, server_requests_target,
                                                   user_actions_target};
  for (std::size_t i = 0; i < targets.size(); ++i)
    logger->sinks[i] = std::make_unique<Sink>(targets[i], logs, desktop_core::diagnostic_categories[i]);
  {
    // The inner block frees the slot's mutex before `log_event` below, which locks the same mutex
    // through `current_logger` and would otherwise block on itself. The first record also has to
    // follow the swap, or it would find no logger and be lost.
    auto& slot = logger_slot();
    std::lock_guard lock(slot.mutex);
    slot.logger = std::move(logger);
  }
  log_event(task_target, LogLevel::Info,
            fmt::format("event=desktop_started version={} pid={}", version, process_id()));

  auto& runtime = app.runtime();
  // Holds its own copy of the folder, as it still runs after this function has returned.
  auto prune = [logs] { desktop_core::delete_old_diagnostic_files(logs); };
  runtime.spawn_blocking(prune);
  // The first pruning starts at once, since this one waits an hour. The timer only passes the work
  // to the pool, so deleting files does not hold it up; `runtime` is captured by reference and
  // must outlive the timer.
  runtime.every(prune_interval, [&runtime, prune] { runtime.spawn_blocking(prune); });
}

}  // namespace zarn::app
