// Detached start by double fork: the intermediate child exits at once and is
// reaped here, so the program is re-parented and no zombie stays. A
// close-on-exec pipe carries the errno of a failed chdir or exec back; an
// empty read means exec succeeded. Everything after fork is async-signal
// safe: argv and envp are built before it.
#include "platform/process_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "posix_io.hpp"

extern char** environ;

namespace platform {

namespace {

// Every descriptor from 3 up except `keep`; close_range where the kernel has
// it, else one by one up to the descriptor limit.
void close_from_three_except(int keep) {
  auto close_span = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    const long limit = ::sysconf(_SC_OPEN_MAX);
    const unsigned top = limit > 0 && static_cast<unsigned long>(limit) - 1 < last ? static_cast<unsigned>(limit - 1) : last;
    for (unsigned fd = first; fd <= top && fd < static_cast<unsigned>(INT_MAX); ++fd) ::close(static_cast<int>(fd));
  };
  const auto k = static_cast<unsigned>(keep);
  close_span(3, k - 1);
  close_span(k + 1, static_cast<unsigned>(INT_MAX));
}

[[noreturn]] void fail_child(int report_fd, int error) {
  (void)!::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

// In a new child: the signal state a fresh program expects.
void reset_signals() {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &standard, nullptr);
}

std::vector<char*> argv_of(const std::string& program, std::span<const std::string> args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The close-on-exec pipe a child reports a failed exec through.
struct ReportPipe {
  posix::UniqueFd read_end;
  posix::UniqueFd write_end;
};
IoResult<ReportPipe> report_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(IoError::last_os_error());
  return ReportPipe{posix::UniqueFd(ends[0]), posix::UniqueFd(ends[1])};
}

// The errno a child sent through the pipe before exec, if any.
IoResult<void> exec_report(int read_fd) {
  int error = 0;
  const auto got = posix::retry_eintr([&] { return ::read(read_fd, &error, sizeof error); });
  if (got == static_cast<ssize_t>(sizeof error)) return std::unexpected(IoError::from_os(error));
  if (got < 0) return std::unexpected(IoError::last_os_error());
  return {};
}

}  // namespace

IoResult<void> start_detached(const std::filesystem::path& executable, std::span<const std::string> args,
                              const std::optional<std::filesystem::path>& working_folder) {
  const std::string program = executable.string();
  std::string folder = working_folder ? working_folder->string() : std::string();
  auto argv = argv_of(program, args);
  auto report = report_pipe();
  if (!report) return std::unexpected(report.error());
  auto& [read_end, write_end] = *report;

  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(IoError::last_os_error());
  if (child == 0) {
    const int fd = write_end.get();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) fail_child(fd, errno);
    if (grandchild > 0) ::_exit(0);
    ::setsid();
    reset_signals();
    close_from_three_except(fd);
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) fail_child(fd, errno);
    ::execve(argv[0], argv.data(), environ);
    fail_child(fd, errno);
  }
  ::close(write_end.release());
  int status = 0;
  (void)posix::retry_eintr([&] { return ::waitpid(child, &status, 0); });
  if (auto started = exec_report(read_end.get()); !started) return started;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(IoError::custom(IoKind::Other, "the start of the program failed"));
  return {};
}

IoResult<int> run_and_wait(const std::filesystem::path& executable, std::span<const std::string> args) {
  const std::string program = executable.string();
  auto argv = argv_of(program, args);
  posix::UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_input.get() < 0) return std::unexpected(IoError::last_os_error());
  auto report = report_pipe();
  if (!report) return std::unexpected(report.error());
  auto& [read_end, write_end] = *report;

  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(IoError::last_os_error());
  if (child == 0) {
    const int fd = write_end.get();
    if (::dup2(null_input.get(), 0) < 0) fail_child(fd, errno);
    reset_signals();
    close_from_three_except(fd);
    ::execve(argv[0], argv.data(), environ);
    fail_child(fd, errno);
  }
  ::close(write_end.release());
  const auto started = exec_report(read_end.get());
  int status = 0;
  if (posix::retry_eintr([&] { return ::waitpid(child, &status, 0); }) < 0)
    return std::unexpected(IoError::last_os_error());
  if (!started) return std::unexpected(started.error());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace platform
