// The smoke suite's harness: processes, isolated user folders, X queries
// through xdotool/xprop. See desktop_harness.hpp.
#include "desktop_harness.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "diagnostic_logs.hpp"

// Runs the program in a throwaway set of user folders and watches it from outside, through exit
// codes, logs, /proc and X command-line tools. Desktop makes the folders and forks the program
// with an environment that points into them; the returned Process owns the child and kills it if
// it is still running at the end. The window helpers run a tool through the shell and parse its
// text. Because the program acts in its own time, waiting is done by polling up to a deadline.
extern char** environ;

namespace smoke {

// Gathers standard output until the command closes it, then takes the exit code. A command ended
// by a signal gives -1. The redirection is added at the end of the text, so in a pipeline it
// silences only the last command.
Shell sh(const std::string& command) {
  Shell result;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, got);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Tests the condition before looking at the clock, so even a zero deadline gets one try. After the
// last sleep it is tried once more, which means a call can overrun its deadline by about 100 ms
// plus the time the condition takes.
bool poll(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// Reads to the end of the stream without asking for a size, which suits /proc files that report a
// size of 0. A file that cannot be opened gives an empty text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The source is left with pid -1, so its destructor does not kill the child that now belongs to
// this object.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_), stderr_path_(std::move(other.stderr_path_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    this->~Process();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
    stderr_path_ = std::move(other.stderr_path_);
  }
  return *this;
}

Process::~Process() {
  // A stored status means the child was already reaped and its pid may belong to another process
  // by now, so it must not be signalled. Otherwise the wait after the kill keeps a zombie from
  // staying behind.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// Also reaps the child. The kernel hands out an exit status only once, so it is stored here and
// later calls answer from it.
bool Process::running() {
  if (status_ || pid_ <= 0) return false;
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == pid_) {
    // Follows the shell's convention for signals: a child ended by SIGKILL, signal 9, is reported
    // as 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return got == 0;
}

// An empty result means the deadline passed with the child still running; it is not killed here.
std::optional<int> Process::wait(std::chrono::milliseconds deadline) {
  poll([&] { return !running(); }, deadline);
  return status_;
}

Desktop::Desktop(fs::path program) : program_(std::move(program)) {
  std::string pattern = (fs::temp_directory_path() / "shopdesk-smoke-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so the path is taken from the same
  // string afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  root_ = pattern;
  for (const char* dir : {"home", "data", "config", "cache", "state", "runtime", "tray"}) {
    fs::create_directories(root_ / dir);
  }
  // The XDG rules require the runtime folder to be accessible to its owner alone, and the default
  // mode would usually let others read it.
  fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
}

Desktop::~Desktop() {
  std::error_code ec;
  // Setting the variable keeps the folders for inspection. The error code form stops a failed
  // removal from throwing out of the destructor.
  if (std::getenv("SHOPDESK_SMOKE_KEEP") == nullptr) fs::remove_all(root_, ec);
}

fs::path Desktop::data_dir() const { return root_ / "data" / "com.zarn.shopdesk"; }

std::map<std::string, std::string> Desktop::user_env() const {
  return {{"HOME", (root_ / "home").string()},
          {"XDG_DATA_HOME", (root_ / "data").string()},
          {"XDG_CONFIG_HOME", (root_ / "config").string()},
          {"XDG_CACHE_HOME", (root_ / "cache").string()},
          {"XDG_STATE_HOME", (root_ / "state").string()},
          {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
          {"ZARN_TRAY_TEST_DIR", tray_dir().string()},
          {"ZARN_DIALOG_RECORD", dialog_record().string()}};
}

Process Desktop::start(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra_env) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t eq = text.find('=');
    if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  // Later assignments win: the isolated folders replace inherited values, and the caller's own
  // settings replace both.
  for (const auto& [name, value] : user_env()) env[name] = value;
  for (const auto& [name, value] : extra_env) env[name] = value;

  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only after the list of texts is complete, since a growing vector moves its
  // strings and would leave earlier pointers dangling.
  for (std::string& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{program_.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);

  // Numbers the output files, so a second start under the same folders does not overwrite what the
  // first one wrote.
  const int serial = ++serial_;
  const fs::path out = root_ / ("stdout-" + std::to_string(serial) + ".txt");
  const fs::path err = root_ / ("stderr-" + std::to_string(serial) + ".txt");
  const pid_t child = ::fork();
  if (child == 0) {
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Uses _exit so that the child does not run the test program's exit handlers or flush its
    // copied buffers. 126 means the preparation failed, 127 that the program could not be
    // executed.
    if (out_fd < 0 || err_fd < 0) ::_exit(126);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (::chdir((root_ / "home").c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return Process(child, err);
}

std::string Desktop::log(const std::string& category) const {
  return test_support::diagnostic_text(data_dir() / "logs", category);
}

bool Desktop::log_has(const std::string& category, const std::string& needle) const {
  return log(category).find(needle) != std::string::npos;
}

bool Desktop::tray(const std::string& item_id) const {
  // The program makes the FIFO and holds it open for reading only once its
  // tray is built, which comes after its start-up line; until then an open
  // without blocking fails (no file, or no reader yet).
  int fd = -1;
  poll([&] {
    fd = ::open((tray_dir() / "tray.in").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0;
  });
  if (fd < 0) return false;
  const std::string line = item_id + "\n";
  const ssize_t wrote = ::write(fd, line.data(), line.size());
  ::close(fd);
  // A write cut short would leave the reader with part of an item id, so only a complete line
  // counts as sent.
  return wrote == static_cast<ssize_t>(line.size());
}

// Takes one snapshot of all processes and walks down from pid, so grandchildren are found too. The
// starting process itself is never in the result.
std::vector<int> descendants_named(int pid, const std::string& name) {
  struct Entry {
    int pid;
    int parent;
    std::string name;
  };
  std::vector<Entry> entries;
  for (const auto& proc : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
    const std::string id = proc.path().filename().string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const std::string stat = read_file(proc.path() / "stat");
    // From "12 (a) b) S 7" the first opening and the last closing parenthesis give the name "a) b"
    // and the parent 7. A process that ended meanwhile reads as empty text and is skipped.
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int parent = 0;
    if (!(rest >> state >> parent)) continue;
    entries.push_back({std::atoi(id.c_str()), parent, stat.substr(open + 1, close - open - 1)});
  }
  std::vector<int> below{pid};
  std::vector<int> named;
  // The list grows while it is being walked, so it is indexed; an iterator would become invalid
  // when the vector reallocates.
  for (std::size_t at = 0; at < below.size(); ++at) {
    for (const Entry& entry : entries) {
      if (entry.parent != below[at]) continue;
      below.push_back(entry.pid);
      // Linux keeps only 15 characters of a process name, so the wanted name is cut to the same
      // length. As this is a prefix test, a short name also matches longer ones that begin with
      // it.
      if (entry.name.starts_with(name.substr(0, 15))) named.push_back(entry.pid);
    }
  }
  return named;
}

std::vector<std::string> visible_windows(int pid) {
  std::vector<std::string> windows;
  std::istringstream lines(sh("xdotool search --onlyvisible --pid " + std::to_string(pid)).out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) windows.push_back(line);
  }
  return windows;
}

std::string window_name(const std::string& window) {
  std::string name = sh("xdotool getwindowname " + window).out;
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

// The tool prints KEY=VALUE lines; keys other than the four used are ignored. A failed call, such
// as for a window that has closed, gives no geometry.
std::optional<Geometry> window_geometry(const std::string& window) {
  const Shell shell = sh("xdotool getwindowgeometry --shell " + window);
  if (shell.status != 0) return std::nullopt;
  Geometry geometry;
  std::istringstream lines(shell.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") geometry.x = value;
    if (key == "Y") geometry.y = value;
    if (key == "WIDTH") geometry.width = value;
    if (key == "HEIGHT") geometry.height = value;
  }
  return geometry;
}

bool is_popup_menu(const std::string& window) {
  return sh("xprop -id " + window + " _NET_WM_WINDOW_TYPE").out.find("_NET_WM_WINDOW_TYPE_POPUP_MENU") !=
         std::string::npos;
}

std::optional<std::pair<std::string, std::string>> window_class(const std::string& window) {
  // "WM_CLASS(STRING) = "instance", "class""
  const std::string out = sh("xprop -id " + window + " WM_CLASS").out;
  std::vector<std::string> quoted;
  for (std::size_t at = out.find('"'); at != std::string::npos; at = out.find('"', at + 1)) {
    const std::size_t end = out.find('"', at + 1);
    if (end == std::string::npos) break;
    quoted.push_back(out.substr(at + 1, end - at - 1));
    // Moves to the closing quote so that the next search starts behind it and does not take it for
    // an opening one.
    at = end;
  }
  if (quoted.size() != 2) return std::nullopt;
  return std::make_pair(quoted[0], quoted[1]);
}

bool window_undecorated(const std::string& window) {
  // "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0, 0x0, 0x0": flags with
  // the decorations bit, then the functions, then decorations none.
  const std::string out = sh("xprop -id " + window + " _MOTIF_WM_HINTS").out;
  const std::size_t eq = out.find("= ");
  // A window without the property prints no value list, and is reported as decorated.
  if (eq == std::string::npos) return false;
  std::istringstream fields(out.substr(eq + 2));
  std::vector<unsigned long> values;
  for (std::string field; std::getline(fields, field, ',');) values.push_back(std::stoul(field, nullptr, 16));
  // Bit 2 of the flags says that the decorations field is meaningful; a zero there without the bit
  // would not mean an undecorated window.
  return values.size() >= 3 && (values[0] & 2U) != 0 && values[2] == 0;
}

// The coordinates are relative to the window. The click waits for the pointer to have moved, so it
// does not land at the old position.
void click(const std::string& window, int x, int y) {
  sh("xdotool mousemove --window " + window + " --sync " + std::to_string(x) + " " + std::to_string(y) +
     " click 1");
}

}  // namespace smoke
