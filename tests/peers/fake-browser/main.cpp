// Plays a browser for the host's walk up to its browser process: it starts
// the host as its child (optionally through shell wrappers) with its own
// standard streams, so the host finds this process, and its command line,
// as its parent.
//
//   fake-browser [--user-data-dir=<dir>]... [--wrappers N] [--exit-after-ms N] -- <host> <args>...
//
// Every argument before "--" other than the two options stays on this
// process's command line untouched, so a bare or repeated --user-data-dir=
// can be given. Without --exit-after-ms it waits for the host and exits with
// its code; with it, it exits after that many milliseconds and leaves the
// host running (so the host outlives its browser).

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Runs "$0" "$@" and is not the last command, so no shell replaces itself
// with the program it starts.
constexpr const char* wrapper_script = "\"$0\" \"$@\"; exit $?";

int usage() {
  std::fputs("usage: fake-browser [--user-data-dir=<dir>]... [--wrappers N] [--exit-after-ms N] -- <host> <args>...\n",
             stderr);
  return 2;
}

std::optional<long> number(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  long wrappers = 0;
  std::optional<long> exit_after_ms;
  int command = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      command = i + 1;
      break;
    }
    if ((arg == "--wrappers" || arg == "--exit-after-ms") && i + 1 < argc) {
      const auto value = number(argv[++i]);
      if (!value) return usage();
      if (arg == "--wrappers") {
        wrappers = *value;
      } else {
        exit_after_ms = *value;
      }
    }
  }
  if (command < 0 || command >= argc) return usage();

  std::vector<std::string> args;
  for (long w = 0; w < wrappers; ++w) args.insert(args.end(), {"/bin/sh", "-c", wrapper_script});
  for (int i = command; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> exec_argv;
  for (auto& arg : args) exec_argv.push_back(arg.data());
  exec_argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fake-browser: fork");
    return 127;
  }
  if (child == 0) {
    ::execv(exec_argv[0], exec_argv.data());
    std::perror("fake-browser: exec");
    ::_exit(127);
  }

  if (exit_after_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(*exit_after_ms));
    return 0;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
