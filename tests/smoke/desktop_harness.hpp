// Drives the real zarn-shopdesk on the X display the suite runs on: a fresh
// HOME/XDG_* per test, the program started as a child with its output in
// files, the window found and handled through xdotool, and every wait a
// poll against a generous deadline (never a fixed sleep that a test
// depends on).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace smoke {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr auto kDeadline = 60s;

// Output and exit status of a shell command line.
struct Shell {
  int status = -1;
  std::string out;
};
Shell sh(const std::string& command);

// Retries until the predicate holds or the deadline passes.
bool poll(const std::function<bool()>& done, std::chrono::milliseconds deadline = kDeadline);

std::string read_file(const fs::path& path);

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

class Process {
 public:
  Process() = default;
  Process(int pid, fs::path stderr_path) : pid_(pid), stderr_path_(std::move(stderr_path)) {}
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();  // kills a child still running

  int pid() const { return pid_; }
  // The exit code once the process has ended (a signal counts as 128 + n).
  std::optional<int> wait(std::chrono::milliseconds deadline = kDeadline);
  bool running();
  std::string stderr_text() const { return read_file(stderr_path_); }

 private:
  int pid_ = -1;
  std::optional<int> status_;
  fs::path stderr_path_;
};

// One isolated user: its folders, the program's data folder and log files,
// and the test seams of the tray and the message box.
class Desktop {
 public:
  explicit Desktop(fs::path program = {});
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  const fs::path& root() const { return root_; }
  fs::path data_dir() const;  // the program's data folder
  fs::path tray_dir() const { return root_ / "tray"; }
  fs::path dialog_record() const { return root_ / "dialog.txt"; }

  Process start(const std::vector<std::string>& args = {}, const std::map<std::string, std::string>& extra_env = {});
  // The program the next start runs (a path of this user's, once installed).
  void set_program(fs::path program) { program_ = std::move(program); }
  // The variables that make this user: HOME, the XDG folders and the seams.
  std::map<std::string, std::string> user_env() const;

  // The whole log of a category ("task-diagnostics", "user-actions") in the
  // order written, through every day's file of it, or "".
  std::string log(const std::string& category) const;
  bool log_has(const std::string& category, const std::string& needle) const;

  // Chooses a tray item as the menu would (through the tray's test seam),
  // once the tray is up; false when it never came up.
  bool tray(const std::string& item_id) const;

 private:
  fs::path program_;
  fs::path root_;
  int serial_ = 0;
};

// The processes below `pid` (children, their children, ...) whose name
// (at most 15 bytes, as the kernel keeps it) starts with `name`.
std::vector<int> descendants_named(int pid, const std::string& name);

// X windows of a process that are mapped (viewable).
std::vector<std::string> visible_windows(int pid);
// Whether the window is a popup menu (_NET_WM_WINDOW_TYPE).
bool is_popup_menu(const std::string& window);
// The window's WM_CLASS: instance and class, or nothing.
std::optional<std::pair<std::string, std::string>> window_class(const std::string& window);
std::string window_name(const std::string& window);
std::optional<Geometry> window_geometry(const std::string& window);
// Whether the window asks the window manager for no decorations.
bool window_undecorated(const std::string& window);
// Moves the pointer to a point of the window and clicks the left button.
void click(const std::string& window, int x, int y);

}  // namespace smoke
