// A backend without a window system, for tests and the test bridge: its
// "main thread" is one thread running an asio loop; windows, tray and
// window operations are records the test reads back; the message box goes
// through the platform dialog (use its record seam).
#pragma once

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "shell/plugins/plugins.hpp"
#include "shell/shell.hpp"

namespace zarn::testing {

class HeadlessShell final : public shell::ShellBackend {
 public:
  HeadlessShell();
  ~HeadlessShell() override;

  // ---- the seam
  shell::Result<void, std::string> init(shell::App& app) override;
  int run_loop(std::function<void()> ready) override;
  void post_main(std::function<void()> fn) override;
  void quit(int code) override;
  shell::Result<void, std::string> create_window(const shell::WindowSpec& wanted) override;
  void load(std::string_view label) override;
  void reload(std::string_view label) override;
  std::optional<shell::WindowInfo> find_window(std::string_view label) override;
  std::vector<shell::WindowInfo> list_windows() override;
  void show(std::string_view label) override;
  void hide(std::string_view label) override;
  void unminimize(std::string_view label) override;
  void focus(std::string_view label) override;
  void minimize(std::string_view label) override;
  void toggle_maximize(std::string_view label) override;
  void double_click_maximize(std::string_view label) override;
  void begin_move_drag(std::string_view label) override;
  void request_close(std::string_view label) override;
  void destroy(std::string_view label) override;
  void set_title(std::string_view label, std::string_view title) override;
  bool is_focused(std::string_view label) override;
  bool pointer_inside(std::string_view label) override;
  bool is_visible(std::string_view label) override;
  bool is_minimized(std::string_view label) override;
  shell::Result<void, std::string> set_tray(const shell::TraySpec& wanted) override;
  void set_tray_tooltip(std::string_view tooltip) override;
  void message_box(std::string_view title, std::string_view text, shell::MessageLevel level) override;
  std::size_t choose(std::string_view title, std::string_view text, shell::MessageLevel level,
                     std::span<const std::string_view> buttons) override;

  // ---- the test's side (any thread unless noted)

  // Ends the main loop (not from the main thread; again is a no-op). The
  // owner of the App over this backend calls it before the App goes: a job
  // of the App's runtime may still have posted work for the main thread,
  // which would otherwise run against an App already destroyed. What is
  // posted afterwards never runs.
  void stop();

  // Runs `fn` on the main thread and returns its result.
  template <class F>
  auto on_main(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  // One bridge request as the page's view of `label` sends it.
  shell::IpcRequest page_request(std::string_view label, std::string path, std::string body,
                                 std::string content_type = "application/json") const;
  // Hands `request` to the shell and waits for its reply.
  shell::HttpReply call(shell::IpcRequest request);

  struct WindowState {
    shell::WindowSpec wanted;
    std::string url;
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    bool pointer_inside = false;
    bool loaded = false;
    std::vector<std::string> operations;  // "minimize", "toggle_maximize", "begin_move_drag", "reload", ...
  };
  std::optional<WindowState> window(std::string_view label);
  void set_pointer(std::string_view label, bool focused, bool inside);
  std::optional<shell::TraySpec> tray();
  // Simulates the user choosing a tray item.
  void choose_tray_item(std::string_view id);
  // Simulates the user closing a window: the close road, then destruction
  // unless prevented.
  void user_close(std::string_view label);
  // Simulates the engine process behind the window's page ending.
  void end_page_process(std::string_view label, shell::PageEndReason reason = shell::PageEndReason::Crashed);
  std::optional<int> quit_code();

 private:
  void raise_close(const std::string& label);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread main_;
  shell::App* app_ = nullptr;
  std::map<std::string, WindowState, std::less<>> windows_;  // main thread only
  std::optional<shell::TraySpec> tray_;
  std::mutex quit_mutex_;
  std::condition_variable quit_signal_;
  std::optional<int> quit_code_;
};

// An opener that records what it was asked and opens nothing.
class RecordingOpener final : public shell::Opener {
 public:
  shell::Result<void, std::string> open(std::string_view target) override;
  shell::Result<bool, std::string> reveal(const std::filesystem::path& file) override;
  std::vector<std::string> opened() const;
  std::vector<std::string> revealed() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<std::string> revealed_;
};

}  // namespace zarn::testing
