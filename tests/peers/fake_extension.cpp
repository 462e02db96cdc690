/*
 * Runs a host program as a child process and speaks to it in length-prefixed JSON frames over its
 * standard input and output. Spawning starts two threads that collect stdout and stderr into
 * buffers; the waiting calls sleep on one condition variable until enough bytes are there, the
 * stream ends or time runs out. On top of that, FakeExtension encodes outgoing messages and cuts
 * incoming bytes into frames. Frames that a selective receive did not want are set aside and
 * handed out later, ahead of anything new from the pipe. Reading is meant for one test thread,
 * since waiting for bytes and taking them are separate steps.
 */
#include "fake_extension.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace peers {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string os_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// A write to a host that already exited must come back as an error, not
// kill the test with SIGPIPE.
void ignore_sigpipe_once() {
  static const bool done = [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
    return true;
  }();
  (void)done;
}

// Builds the child's environment from this process's own and the changes. A name with a value
// replaces or adds, a name with nullopt removes: {A: nullopt, B: "1"} drops A and sets B=1.
// Changed names are left out of the first pass so that none appears twice.
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto name = std::string(text.substr(0, text.find('=')));
    if (!changes.contains(name)) out.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// The null-terminated array that exec calls expect. The pointers lead into texts, which must
// outlive the result and not be changed meanwhile.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Follows the shell's convention for signals: a child ended by SIGKILL (9) gives 137. A status
// that is neither an exit nor a signal gives -1.
ExitCode exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// Lives on the heap at a fixed address because the reader threads hold a plain pointer to it;
// moving a ChildProcess moves just the owning pointer. The mutex guards out and err, and changed
// is notified whenever either grows or ends.
struct ChildProcess::State {
  struct Stream {
    std::string data;
    bool ended = false;
  };

  pid_t pid = -1;
  // -1 once closed, which write() reports as an error.
  int stdin_fd = -1;
  // Set once, by reap(). From then on the pid belongs to no child of ours and may be given to
  // another process.
  std::optional<ExitCode> exit_code;

  mutable std::mutex mutex;
  std::condition_variable changed;
  Stream out;
  Stream err;
  // Atomic because the readers test it without taking the mutex.
  std::atomic<bool> stop{false};
  std::thread out_reader;
  std::thread err_reader;

  // Polls with a short period so the thread can be stopped even while a
  // grandchild keeps the pipe open.
  void drain(int fd, Stream& stream) {
    char buffer[65536];
    while (!stop.load()) {
      pollfd watched{fd, POLLIN, 0};
      int ready = ::poll(&watched, 1, 50);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;
      // A closed pipe also wakes poll. Reads first return what is still buffered and then 0, so
      // output written just before the child's exit is not lost.
      ssize_t count = ::read(fd, buffer, sizeof buffer);
      if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::lock_guard lock(mutex);
      // Leaving the loop releases this lock, so it can be taken again below.
      if (count <= 0) break;
      stream.data.append(buffer, static_cast<std::size_t>(count));
      changed.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex);
    // Set on a stop or a read error as well as at end of file, so no waiter sleeps on for a stream
    // that nobody reads any more.
    stream.ended = true;
    changed.notify_all();
  }

  // Collects the exit status if there is one and tells whether the child has ended. It waits for
  // the end only when block is true. The stored code makes repeated calls harmless, as a second
  // waitpid for the same child would fail.
  bool reap(bool block) {
    if (exit_code) return true;
    int status = 0;
    pid_t done = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (done == pid) {
      exit_code = exit_code_of(status);
      return true;
    }
    return false;
  }

  // Gives no grace period: a child still running right after its input closes is killed. A test
  // that wants to see a clean exit calls close_stdin() and wait() first.
  ~State() {
    if (stdin_fd >= 0) ::close(stdin_fd);
    if (pid > 0 && !reap(false)) {
      ::kill(pid, SIGKILL);
      // Blocks so that the killed child does not stay behind as a zombie.
      reap(true);
    }
    // The readers must end before the buffers and the mutex go. An idle one notices the flag
    // within its 50 ms poll.
    stop = true;
    if (out_reader.joinable()) out_reader.join();
    if (err_reader.joinable()) err_reader.join();
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
// Assigning over a running child destroys its State, which kills that child.
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

// Makes three pipes, starts the program with them as its standard streams, closes the child's ends
// here and sets the readers going. Should this process keep out[1] or err[1] open, its readers
// would never see the end of the output.
std::expected<ChildProcess, std::string> ChildProcess::spawn(SpawnOptions options) {
  ignore_sigpipe_once();
  if (options.argv.empty()) return std::unexpected("nothing to start");

  int in[2], out[2], err[2];
  // Close-on-exec keeps these descriptors out of other children, which would otherwise hold the
  // pipes open. The copies that dup2 makes as 0, 1 and 2 do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(os_error("pipe"));
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(os_error("pipe"));
  if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(os_error("pipe"));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (options.working_dir) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());

  // The child starts with default signal handling whatever this process set.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so without this the child would inherit the
  // SIG_IGN set by ignore_sigpipe_once().
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // Own copies, since exec wants writable char pointers; both lists have to live until the spawn
  // call returns.
  auto argv_texts = options.argv;
  auto env_texts = child_environment(options.env);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);
  pid_t pid = -1;
  // Looks the program up in PATH when the name has no slash. The error comes back as the return
  // value, not in errno, hence strerror(failed) below.
  int failed = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (failed != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return std::unexpected("cannot start " + options.argv[0] + ": " + std::strerror(failed));
  }

  auto state = std::make_unique<State>();
  state->pid = pid;
  // Made non-blocking next, so that write() can give up on a child that does not read. The child's
  // own end is a separate open file and stays blocking.
  state->stdin_fd = in[1];
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  State* raw = state.get();
  state->out_reader = std::thread([raw, fd = out[0]] { raw->drain(fd, raw->out); });
  state->err_reader = std::thread([raw, fd = err[0]] { raw->drain(fd, raw->err); });
  return ChildProcess(std::move(state));
}

int ChildProcess::pid() const noexcept { return state_->pid; }

// Sends all bytes or returns an error, in which case part of them may already be in the pipe. The
// deadline covers the whole call, not each piece.
std::expected<void, std::string> ChildProcess::write(std::span<const std::uint8_t> bytes) {
  auto deadline = SteadyClock::now() + default_timeout;
  while (!bytes.empty()) {
    if (state_->stdin_fd < 0) return std::unexpected("standard input already closed");
    ssize_t count = ::write(state_->stdin_fd, bytes.data(), bytes.size());
    if (count >= 0) {
      // A pipe may take just a part: if 65536 of 100000 bytes went in, the loop goes on with the
      // remaining 34464.
      bytes = bytes.subspan(static_cast<std::size_t>(count));
      continue;
    }
    if (errno == EINTR) continue;
    // EAGAIN means the pipe is full, and the poll below waits for room. Other errors end the call,
    // among them EPIPE from a child that has closed its input.
    if (errno != EAGAIN) return std::unexpected(os_error("write"));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return std::unexpected("write: the child does not read its input");
    pollfd watched{state_->stdin_fd, POLLOUT, 0};
    ::poll(&watched, 1, static_cast<int>(left.count()));
  }
  return {};
}

std::expected<void, std::string> ChildProcess::write(std::string_view text) {
  return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void ChildProcess::close_stdin() {
  if (state_->stdin_fd >= 0) ::close(state_->stdin_fd);
  // Keeps a second call, or the destructor, from closing a descriptor number that has since been
  // reused.
  state_->stdin_fd = -1;
}

// Waits until n unread bytes are buffered and leaves them there. Enough bytes count as Ready even
// if the stream has ended since; Ended means that fewer than n are left and no more will come.
ChildProcess::Await ChildProcess::await_stdout(std::size_t n, Timeout timeout) {
  std::unique_lock lock(state_->mutex);
  auto& out = state_->out;
  state_->changed.wait_for(lock, timeout, [&] { return out.data.size() >= n || out.ended; });
  if (out.data.size() >= n) return Await::Ready;
  return out.ended ? Await::Ended : Await::TimedOut;
}

std::string ChildProcess::peek_stdout(std::size_t n) const {
  std::lock_guard lock(state_->mutex);
  return state_->out.data.substr(0, n);
}

// Takes n bytes or nothing: on a timeout or an early end the buffer stays as it was.
std::optional<std::vector<std::uint8_t>> ChildProcess::read_exact(std::size_t n, Timeout timeout) {
  if (await_stdout(n, timeout) != Await::Ready) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  auto& data = state_->out.data;
  std::vector<std::uint8_t> bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  data.erase(0, n);
  return bytes;
}

// Returns the line without its newline. An unfinished last line gives nullopt and stays in the
// buffer, where unread_stdout() shows it.
std::optional<std::string> ChildProcess::read_line(Timeout timeout) {
  std::unique_lock lock(state_->mutex);
  auto& out = state_->out;
  state_->changed.wait_for(lock, timeout,
                           [&] { return out.data.find('\n') != std::string::npos || out.ended; });
  auto end = out.data.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = out.data.substr(0, end);
  out.data.erase(0, end + 1);
  return line;
}

// True once the stream has ended, even if unread bytes remain in the buffer.
bool ChildProcess::wait_stdout_closed(Timeout timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->out.ended; });
}

std::string ChildProcess::unread_stdout() const {
  std::lock_guard lock(state_->mutex);
  return state_->out.data;
}

// Waits for stderr to end so the text is complete, but on a timeout returns what has come so far.
// Nothing is consumed.
std::string ChildProcess::stderr_text(Timeout timeout) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, timeout, [&] { return state_->err.ended; });
  return state_->err.data;
}

// Looks for the exit every 5 ms, and at least once even with a timeout of zero. nullopt means the
// child still runs.
std::optional<ExitCode> ChildProcess::wait(Timeout timeout) {
  auto deadline = SteadyClock::now() + timeout;
  while (!state_->reap(false)) {
    if (SteadyClock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return state_->exit_code;
}

bool ChildProcess::running() { return !state_->reap(false); }

namespace {
int signal_number(Signal signal) { return signal == Signal::Kill ? SIGKILL : SIGTERM; }
}  // namespace

void ChildProcess::kill(Signal signal) {
  // Reaping first makes sure the signal is not sent to a pid that was freed and given to another
  // process.
  if (!state_->reap(false)) ::kill(state_->pid, signal_number(signal));
}

// Signal 0 checks for the process without sending anything. An ended child that nobody has waited
// for still counts as alive. Zero and negative numbers are refused because kill() takes them as
// process groups or as every process.
bool process_alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

void kill_process(int pid, Signal signal) {
  if (pid > 0) ::kill(pid, signal_number(signal));
}

std::string_view recv_error_name(RecvError error) noexcept {
  switch (error) {
    case RecvError::TimedOut: return "timeout";
    case RecvError::EndOfOutput: return "end of output";
    case RecvError::Truncated: return "truncated frame";
  }
  return "?";
}

// The presence of "ok" decides, not its value, so a refusal with "ok": false is a reply too.
bool is_reply(const nlohmann::json& frame) { return frame.is_object() && frame.contains("ok"); }

bool is_delivery(const nlohmann::json& frame) {
  if (!frame.is_object()) return false;
  auto type = frame.find("type");
  return type != frame.end() && (*type == "task_dispatch" || *type == "task_cancel");
}

// Compares the whole object, so an extra field or another version does not match.
bool is_greeting(const nlohmann::json& frame) {
  return frame == nlohmann::json{{"type", "test_message"}, {"version", 4}};
}

std::vector<std::uint8_t> encode_frame(std::string_view body) {
  // Sized once and filled by index: growing the vector by push_back and
  // insert makes GCC 12 at -O3 warn about an overflow that cannot happen.
  const auto length = static_cast<std::uint32_t>(body.size());
  std::vector<std::uint8_t> bytes(4 + body.size());
  // Lowest byte first: a body of 300 bytes (0x012C) gets the header 2C 01 00 00.
  for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(length >> (8 * i));
  for (std::size_t i = 0; i < body.size(); ++i) bytes[4 + i] = static_cast<std::uint8_t>(body[i]);
  return bytes;
}

std::string extension_origin(std::string_view extension_id) {
  return "chrome-extension://" + std::string(extension_id) + "/";
}

// Puts the command line together as wrapper, host, origin, extra arguments. With an empty wrapper
// the host itself is the program started.
std::expected<FakeExtension, std::string> FakeExtension::start(HostLaunch launch) {
  SpawnOptions options;
  options.argv = launch.wrapper;
  options.argv.push_back(launch.host.string());
  if (launch.origin) options.argv.push_back(*launch.origin);
  options.argv.insert(options.argv.end(), launch.extra_args.begin(), launch.extra_args.end());
  options.env = std::move(launch.env);
  options.working_dir = std::move(launch.working_dir);
  auto process = ChildProcess::spawn(std::move(options));
  if (!process) return std::unexpected(process.error());
  return FakeExtension(std::move(*process));
}

std::expected<void, std::string> FakeExtension::send(std::string_view json_text) {
  return send_raw(encode_frame(json_text));
}

std::expected<void, std::string> FakeExtension::send_json(const nlohmann::json& message) {
  return send(message.dump());
}

std::expected<void, std::string> FakeExtension::send_raw(std::span<const std::uint8_t> bytes) {
  return process_.write(bytes);
}

std::expected<void, std::string> FakeExtension::send_raw(std::string_view bytes) { return process_.write(bytes); }

// Reads the next frame from the pipe, past any set aside. Header and body share one deadline, and
// nothing is consumed until the whole frame is buffered, so after a timeout a later call can still
// read the same frame from its start.
std::expected<Frame, RecvError> FakeExtension::read_frame(Timeout timeout) {
  auto deadline = SteadyClock::now() + timeout;
  auto left = [&] {
    return std::max(Timeout{0}, std::chrono::duration_cast<Timeout>(deadline - SteadyClock::now()));
  };
  auto failure = [&](ChildProcess::Await result) {
    if (result == ChildProcess::Await::TimedOut) return RecvError::TimedOut;
    // Leftover bytes tell a cut frame from a clean end: output that stops after 2 of the 4 header
    // bytes is Truncated, while none at all is EndOfOutput.
    return process_.peek_stdout(1).empty() ? RecvError::EndOfOutput : RecvError::Truncated;
  };
  if (auto got = process_.await_stdout(4, left()); got != ChildProcess::Await::Ready) {
    return std::unexpected(failure(got));
  }
  auto header = process_.peek_stdout(4);
  std::size_t length = 0;
  for (std::size_t i = 0; i < 4; ++i) length |= std::size_t{static_cast<unsigned char>(header[i])} << (8 * i);
  if (auto got = process_.await_stdout(4 + length, left()); got != ChildProcess::Await::Ready) {
    return std::unexpected(failure(got));
  }
  // Needs no waiting and cannot come back empty, as the wait above saw these bytes and only this
  // side removes them.
  auto bytes = process_.read_exact(4 + length, Timeout{0});
  Frame frame;
  frame.body.assign(bytes->begin() + 4, bytes->end());
  // Text that is not JSON gives a discarded value instead of an exception; body still holds the
  // bytes for the test to look at.
  frame.json = nlohmann::json::parse(frame.body, nullptr, false);
  return frame;
}

std::expected<Frame, RecvError> FakeExtension::recv(Timeout timeout) {
  if (!set_aside_.empty()) {
    Frame frame = std::move(set_aside_.front());
    set_aside_.pop_front();
    return frame;
  }
  return read_frame(timeout);
}

// Searches the frames set aside, oldest first, and then reads on until one matches. If a delivery
// arrives before the wanted reply, the reply is returned and the delivery kept, so the next
// recv_delivery() finds it without reading.
std::expected<Frame, RecvError> FakeExtension::recv_where(const std::function<bool(const nlohmann::json&)>& match,
                                                          Timeout timeout) {
  for (auto it = set_aside_.begin(); it != set_aside_.end(); ++it) {
    if (!it->json.is_discarded() && match(it->json)) {
      Frame frame = std::move(*it);
      set_aside_.erase(it);
      return frame;
    }
  }
  // Fixed once, so a stream of unwanted frames cannot stretch the wait.
  auto deadline = SteadyClock::now() + timeout;
  while (true) {
    auto left = std::max(Timeout{0}, std::chrono::duration_cast<Timeout>(deadline - SteadyClock::now()));
    auto frame = read_frame(left);
    if (!frame) return frame;
    if (!frame->json.is_discarded() && match(frame->json)) return frame;
    // Frames that are not JSON are kept as well, and recv() will hand them out. Those kept before
    // a timeout or an end stay available.
    set_aside_.push_back(std::move(*frame));
  }
}

std::expected<Frame, RecvError> FakeExtension::recv_reply(Timeout timeout) { return recv_where(is_reply, timeout); }

std::expected<Frame, RecvError> FakeExtension::recv_delivery(Timeout timeout) {
  return recv_where(is_delivery, timeout);
}

// Takes raw bytes straight from the pipe's buffer and passes over the frames set aside.
std::optional<std::vector<std::uint8_t>> FakeExtension::recv_bytes(std::size_t n, Timeout timeout) {
  return process_.read_exact(n, timeout);
}

bool FakeExtension::output_ends(Timeout timeout) {
  // True only if the test has taken everything. The unread bytes are looked at last, after the
  // stream has ended, because until then more could arrive.
  return set_aside_.empty() && process_.wait_stdout_closed(timeout) && process_.unread_stdout().empty();
}

}  // namespace peers
