// The desktop program on top of the shell: its entry `run`, the set-up
// step, the main window and tray rules, and the gate in front of the
// command router.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_context.hpp"
#include "shell/shell.hpp"

namespace zarn::app {

inline constexpr std::string_view global_guard_name = "Valtmoren.Shopdesk";
inline constexpr std::string_view already_running_text = "桌面客户端已在运行";
inline constexpr std::string_view guard_caption = "Valtmoren跨境工具箱";
inline constexpr std::string_view guard_message = "这台设备已有客户端运行。请从托盘退出已有客户端，再打开此版本。";
inline constexpr std::string_view setup_failed_prefix = "Failed to setup app: error encountered during setup hook: ";
inline constexpr std::string_view main_label = ui_config::main_window_label;

// The whole program. `args` is argv (args[0] the program). Returns only when
// the toolkit or the hand-over to a running instance failed (the error's
// text, printed after "Error: " with exit code 1), or with 0 after handing
// the start over to a running instance. Every other end (exit 0 from the
// tray, 101 on a set-up failure with its stderr text) ends the process
// inside `run`.
shell::Result<int, std::string> run(shell::ShellBackend& backend, std::vector<std::string> args);

// What set-up needs to know besides the application.
struct SetupOptions {
  std::vector<std::string> args;  // the process arguments (for --tray)
  // The machine-wide guard name; tests that run beside a real client pass
  // their own.
  std::string guard_name = std::string(global_guard_name);
};

// Installs the configuration, handlers and facilities on `app` (what `run`
// does before the loop).
void configure_app(shell::App& app, const ui_config::AppContext& context);
// Creates the main window, hidden and not yet loaded.
shell::Result<void, std::string> create_main_window(shell::App& app, const ui_config::AppContext& context);
// The set-up step; the error text is the failing step's own.
shell::Result<void, std::string> setup_app(shell::App& app, const ui_config::AppContext& context,
                                           const SetupOptions& options);
// After set-up: the first page load, and the window shown unless --tray.
void finish_start(shell::App& app, const SetupOptions& options);

bool invoke_gate(shell::Call& call, shell::App& app);
bool launched_with_tray_flag(std::span<const std::string> args);
shell::Result<std::filesystem::path, std::string> data_directory_of_state_file(const std::filesystem::path& state);
// "Valtmoren跨境工具箱桌面端 · v<version>", plus " · UAT" for the test identifier.
std::string title_text(std::string_view version, std::string_view identifier);

void show_main_window(shell::App& app);
void on_main_window_event(shell::App& app, shell::WindowEvent& event);
void on_second_instance(shell::App& app, std::span<const std::string> args);
void on_tray_menu_event(shell::App& app, std::string_view id);
// The exit road: logs the exit line; the caller ends the process.
void on_exit(int code);

}  // namespace zarn::app
