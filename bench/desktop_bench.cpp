// The desktop program against bare WebKit, all measured in one run and
// printed one figure a line with its target and the ratio of the two:
//   cold start   spawn to the main view's first page response, fresh user
//                folders each time, program and bare window taken in turn;
//   round trip   a trivial command through the bridge against a bare
//                WebKit script-message round trip, in the same page;
//   memory       proportional resident memory of the idle program with its WebKit
//                processes against the bare window's.
// Needs an X display (bench/run.sh starts a virtual one).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_child.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An odd number of starts gives the median a true middle value. Keep kRounds a multiple of 20,
// since the page works in whole blocks: 410 would run 21 blocks, or 420 calls.
constexpr int kStarts = 5;
constexpr int kRounds = 400;
constexpr int kReportFd = 3;

// Filled by spawn and released by end, which kills the processes, closes the pipe and deletes the
// home folder.
struct Child {
  pid_t pid = -1;
  int report = -1;
  Clock::time_point spawned;
  fs::path home;
};

// Runs this same executable again in a process group of its own, so that end can kill it together
// with its helpers. The clock starts before fork, so process creation and library loading count
// towards the cold start.
Child spawn(const char* self, const char* mode) {
  Child child;
  char pattern[] = "/tmp/shopdesk-bench-XXXXXX";
  child.home = ::mkdtemp(pattern);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::abort();
  child.spawned = Clock::now();
  child.pid = ::fork();
  if (child.pid == 0) {
    ::setpgid(0, 0);
    ::dup2(pipe_fds[1], kReportFd);
    const std::string home = child.home.string();
    // All the user folders point at the new temporary one, so no cache or settings from an earlier
    // start can shorten this one.
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      ::setenv(name, home.c_str(), 1);
    }
    ::execl(self, self, "--child", mode, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // With the parent's copy of the write end closed, read reports end of file once the last process
  // holding the pipe on the child's side has gone.
  child.report = pipe_fds[0];
  return child;
}

// The next report line, or none after 120 s or when the child has gone.
std::optional<std::string> next_line(Child& child, std::string& buffer) {
  // One read may bring several lines or part of one, so the buffer outlives the call: after
  // "committed\nround", the first line is returned and "round" waits for the rest. The time limit
  // starts afresh at each wait.
  for (;;) {
    if (const std::size_t end = buffer.find('\n'); end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return line;
    }
    pollfd watch{child.report, POLLIN, 0};
    if (::poll(&watch, 1, 120'000) <= 0) return std::nullopt;
    char chunk[512];
    const ssize_t got = ::read(child.report, chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

// Proportional resident memory (shared pages split among their users) of a
// process and all its descendants, in KiB.
long tree_rss_kib(pid_t root) {
  std::vector<pid_t> tree{root};
  bool grew = true;
  // /proc may list a child before its parent, so the scan repeats until a full pass adds no
  // process.
  while (grew) {
    grew = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      const pid_t pid = std::stoi(name);
      if (std::find(tree.begin(), tree.end(), pid) != tree.end()) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      // The command name stands in parentheses and may itself contain spaces or a ")", so parsing
      // starts after the last one. From "812 (Web Content) S 640 ..." it reads state S and parent
      // 640.
      const std::size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(text.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      fields >> state >> parent;
      if (std::find(tree.begin(), tree.end(), parent) != tree.end()) {
        tree.push_back(pid);
        grew = true;
      }
    }
  }
  long total = 0;
  for (pid_t pid : tree) {
    std::ifstream rollup(fs::path("/proc") / std::to_string(pid) / "smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      // The colon keeps out longer field names such as Pss_Anon. atol skips the padding and stops
      // at the unit, so "Pss:   1234 kB" adds 1234. A process that has exited meanwhile adds
      // nothing.
      if (line.starts_with("Pss:")) total += std::atol(line.c_str() + 4);
    }
  }
  return total;
}

// The negative pid signals the whole group. The processes are killed before the folder is removed,
// and waitpid reaps the child so that no zombie stays behind for the next start.
void end(Child& child) {
  ::kill(-child.pid, SIGKILL);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.report);
  std::error_code ec;
  fs::remove_all(child.home, ec);
}

struct Run {
  double start_ms = 0;
  std::string roundtrip;  // "<bridge_us> <bare_us>" from the program
  long rss_kib = 0;
};

// Only "idle" yields a result. An unknown line, such as an error report, is printed and ends the
// run with no value, as do a timeout and a closed pipe.
std::optional<Run> measure(const char* self, const char* mode) {
  Child child = spawn(self, mode);
  std::string buffer;
  Run run;
  for (auto line = next_line(child, buffer); line; line = next_line(child, buffer)) {
    if (*line == "committed") {
      run.start_ms = std::chrono::duration<double, std::milli>(Clock::now() - child.spawned).count();
    } else if (line->starts_with("roundtrip ")) {
      run.roundtrip = line->substr(10);
    } else if (*line == "idle") {
      // Must come before end, because the figures are read from the /proc entries of live
      // processes.
      run.rss_kib = tree_rss_kib(child.pid);
      end(child);
      return run;
    } else {
      std::fprintf(stderr, "%s child: %s\n", mode, line->c_str());
      break;
    }
  }
  end(child);
  return std::nullopt;
}

// Takes a copy, so sorting leaves the caller's samples in order. The input must not be empty; an
// even count gives the upper of the two middle values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void figure(const char* name, double measured, const char* unit, double target, const std::string& detail) {
  const double ratio = measured / target;
  fmt::print("{:<44} {:>10.3f} {:<4} target <= {:<8} {:>6.2f}  {:<6} {}\n", name, measured, unit, target, ratio,
             ratio <= 1.0 ? "met" : "MISSED", detail);
}

}  // namespace

int main(int argc, char** argv) {
  // This branch is reached in the processes that spawn starts. Any mode other than "program" runs
  // the bare window.
  if (argc == 3 && std::string(argv[1]) == "--child") {
    if (std::string(argv[2]) == "program") {
      return zarn::shell::gtk::bench::run_program_child({"zarn-shopdesk"}, kReportFd, kRounds);
    }
    return zarn::shell::gtk::bench::run_bare_child(kReportFd);
  }
  std::vector<double> program_ms, bare_ms;
  std::vector<double> bridge_us, bare_us;
  long program_rss = 0, bare_rss = 0;
  for (int i = 0; i < kStarts; ++i) {
    auto program = measure(argv[0], "program");
    auto bare = measure(argv[0], "bare");
    if (!program || !bare) {
      std::fprintf(stderr, "a start did not complete\n");
      return 1;
    }
    program_ms.push_back(program->start_ms);
    bare_ms.push_back(bare->start_ms);
    // Each start already reports medians over its blocks, so the figure printed later is a median
    // of medians. The bare run sends no such line.
    std::istringstream pair(program->roundtrip);
    double bridge = 0, bare_trip = 0;
    pair >> bridge >> bare_trip;
    bridge_us.push_back(bridge);
    bare_us.push_back(bare_trip);
    // Memory keeps the highest value over the starts, unlike the times, which use the median.
    program_rss = std::max(program_rss, program->rss_kib);
    bare_rss = std::max(bare_rss, bare->rss_kib);
  }
  fmt::print("{:<44} {:>10} {:<4} {:<18} {:>6}  {:<6} {}\n", "figure", "measured", "", "target", "m/t", "", "detail");
  // The ratio is taken between the two medians, not per pair of starts: 600 ms against 400 ms
  // gives 1.5x.
  figure("cold start: program vs bare WebKit", median(program_ms) / median(bare_ms), "x", 1.5,
         fmt::format("median {:.1f} ms vs {:.1f} ms to the first page response, {} starts each", median(program_ms),
                     median(bare_ms), kStarts));
  figure("round trip: command via bridge vs bare", median(bridge_us) / median(bare_us), "x", 4.0,
         fmt::format("median {:.0f} us vs {:.0f} us per call (record_user_action vs script message), {} calls x {}",
                     median(bridge_us), median(bare_us), kRounds, kStarts));
  figure("idle memory: program vs bare WebKit", static_cast<double>(program_rss) / static_cast<double>(bare_rss), "x",
         1.5,
         fmt::format("{:.1f} MiB vs {:.1f} MiB proportional resident (Pss), process and its WebKit processes", static_cast<double>(program_rss) / 1024.0,
                     static_cast<double>(bare_rss) / 1024.0));
  // A missed target changes only the printed word; the exit code is still 0.
  return 0;
}
