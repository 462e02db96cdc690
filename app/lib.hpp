// The desktop program on top of the shell: its entry `run`, the set-up
// step, the main window and tray rules, and the gate in front of the
// command router.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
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
inline constexpr std::string_view page_failed_text = "页面接连意外停止运行。可以重新加载页面，或退出程序后重新打开。";
inline constexpr std::string_view page_failed_quit = "退出";
inline constexpr std::string_view page_failed_reload = "重新加载";
// A page whose engine process ends is loaded again at once; when it ends
// again this soon after, the user is asked instead.
inline constexpr std::chrono::seconds page_relapse_window{60};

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

// When each window's page was last loaded again after its process ended.
struct PageReloads {
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> at;
  // Whether an end of the window's page at `now` comes within
  // page_relapse_window of its last such reload.
  bool relapse(std::string_view label, std::chrono::steady_clock::time_point now) const;
};
// The engine process behind a window's page ended: the page is loaded again
// at once, or, when it ended this way shortly after the last such reload, a
// box offers to load it again or to quit. Logged either way.
void on_page_process_ended(shell::App& app, PageReloads& reloads, const shell::WindowEvent& event);
// The exit road: logs the exit line; the caller ends the process.
void on_exit(int code);

}  // namespace zarn::app
