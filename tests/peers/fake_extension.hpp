// Test peers that drive our real programs over pipes: a child process with
// its standard streams owned by the test, and on top of it a fake browser
// extension that speaks native-messaging frames to a host binary.
//
// Every wait has a deadline, output is drained by reader threads (a child
// blocked on a full pipe can never stall a test), and a child still running
// when its owner goes away is killed.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace peers {

using namespace std::chrono_literals;
using Timeout = std::chrono::milliseconds;

// Generous: only a hung peer ever reaches it.
inline constexpr Timeout default_timeout = 15s;

struct SpawnOptions {
  // argv[0] is the program; without a '/' it is searched in PATH.
  std::vector<std::string> argv;
  // Applied on top of this process's environment: a value sets, nullopt unsets.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::filesystem::path> working_dir;
};

// Exit code of a child that exited; 128 + signal number of one that was killed.
using ExitCode = int;

enum class Signal { Kill, Terminate };
// For processes the tests do not own as children (a grandchild, say).
bool process_alive(int pid);
void kill_process(int pid, Signal signal);

class ChildProcess {
 public:
  static std::expected<ChildProcess, std::string> spawn(SpawnOptions options);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  int pid() const noexcept;

  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
  std::expected<void, std::string> write(std::string_view text);
  void close_stdin();

  enum class Await { Ready, Ended, TimedOut };
  // Waits until at least n unread bytes of standard output are there.
  Await await_stdout(std::size_t n, Timeout timeout = default_timeout);
  // Up to n unread bytes, left unread.
  std::string peek_stdout(std::size_t n) const;
  // Exactly n bytes of standard output, or nothing when it ends first or the
  // deadline passes.
  std::optional<std::vector<std::uint8_t>> read_exact(std::size_t n, Timeout timeout = default_timeout);
  // One line of standard output without its line feed.
  std::optional<std::string> read_line(Timeout timeout = default_timeout);
  // Waits until standard output has ended; false at the deadline.
  bool wait_stdout_closed(Timeout timeout = default_timeout);
  // Standard output received and not yet consumed.
  std::string unread_stdout() const;

  // Everything written to standard error, once it has ended (or what there
  // is at the deadline).
  std::string stderr_text(Timeout timeout = default_timeout);

  // nullopt at the deadline (the child keeps running).
  std::optional<ExitCode> wait(Timeout timeout = default_timeout);
  bool running();
  void kill(Signal signal);

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// What is sent and received by the extension side.
struct Frame {
  std::string body;     // the bytes after the length prefix
  nlohmann::json json;  // discarded() when the body is not JSON
};

enum class RecvError { TimedOut, EndOfOutput, Truncated };
std::string_view recv_error_name(RecvError error) noexcept;

// Frame classification of what a host writes.
bool is_reply(const nlohmann::json& frame);     // carries "ok"
bool is_delivery(const nlohmann::json& frame);  // task_dispatch / task_cancel
bool is_greeting(const nlohmann::json& frame);  // {"type":"test_message","version":4}

// 4-byte little-endian length, then the body.
std::vector<std::uint8_t> encode_frame(std::string_view body);

// "chrome-extension://<id>/"
std::string extension_origin(std::string_view extension_id);

struct HostLaunch {
  std::filesystem::path host;
  std::optional<std::string> origin;  // argv[1]; nullopt starts the host without arguments
  std::vector<std::string> extra_args;
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::filesystem::path> working_dir;
  // Started in front of the host's own argv, e.g. a fake browser and its options.
  std::vector<std::string> wrapper;
};

class FakeExtension {
 public:
  static std::expected<FakeExtension, std::string> start(HostLaunch launch);

  std::expected<void, std::string> send(std::string_view json_text);
  std::expected<void, std::string> send_json(const nlohmann::json& message);
  std::expected<void, std::string> send_raw(std::span<const std::uint8_t> bytes);
  std::expected<void, std::string> send_raw(std::string_view bytes);

  // The next frame in arrival order (frames set aside by recv_where first).
  std::expected<Frame, RecvError> recv(Timeout timeout = default_timeout);
  // The first frame that matches; frames passed over are kept for later calls.
  std::expected<Frame, RecvError> recv_where(const std::function<bool(const nlohmann::json&)>& match,
                                             Timeout timeout = default_timeout);
  std::expected<Frame, RecvError> recv_reply(Timeout timeout = default_timeout);
  std::expected<Frame, RecvError> recv_delivery(Timeout timeout = default_timeout);
  // Raw standard output bytes, length prefixes included, bypassing framing.
  std::optional<std::vector<std::uint8_t>> recv_bytes(std::size_t n, Timeout timeout = default_timeout);

  void close_stdin() { process_.close_stdin(); }
  // True when the host wrote nothing more before closing its output.
  bool output_ends(Timeout timeout = default_timeout);
  std::optional<ExitCode> wait(Timeout timeout = default_timeout) { return process_.wait(timeout); }
  std::string stderr_text(Timeout timeout = default_timeout) { return process_.stderr_text(timeout); }
  void kill(Signal signal) { process_.kill(signal); }
  ChildProcess& process() noexcept { return process_; }

 private:
  explicit FakeExtension(ChildProcess process) noexcept : process_(std::move(process)) {}
  std::expected<Frame, RecvError> read_frame(Timeout timeout);
  ChildProcess process_;
  std::deque<Frame> set_aside_;
};

}  // namespace peers
