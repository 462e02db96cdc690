// The desktop program's diagnostic logging: four log targets, each mirrored
// into one category of desktop-core's rotating diagnostic files, the
// event-line convention ("event=name field=value ..."), the hourly pruning
// and the user-action log line.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace zarn::app {

enum class LogLevel : std::uint8_t { Error, Warn, Info, Debug, Trace };

inline constexpr std::string_view task_target = "multistore_task";
inline constexpr std::string_view plugin_messaging_target = "desktop_plugin_messaging";
inline constexpr std::string_view server_requests_target = "desktop_server_requests";
inline constexpr std::string_view user_actions_target = "desktop_user_actions";

struct TaskDiagnosticsDirectory {
  std::filesystem::path path;
};

// Sets up the process-wide logger on the logs folder beside `state_path`,
// registers TaskDiagnosticsDirectory, logs the start line and starts the
// pruning. Never fails.
void init_task_logging(shell::App& app, const std::filesystem::path& state_path, std::string_view version);

// One record. Only the four targets reach a file, and only Info or above;
// before the logger is set up every record is dropped.
void log_event(std::string_view target, LogLevel level, std::string_view message);

// The process id as the event lines write it.
std::uint32_t process_id();

// The names `record_user_action` logs, in stored order.
std::span<const std::string_view> user_action_names();
bool is_user_action(std::string_view name);

}  // namespace zarn::app
