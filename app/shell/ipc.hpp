// The transport-neutral bridge between our page and the program: the
// request checks, one `Call` per program command with its move-only
// `Responder`, the built-in commands of the page, and one numbered message
// queue per view that the page drains with a long poll (events and
// channels), since the native side never calls into the page.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "shell/shell.hpp"

namespace zarn::shell {

inline constexpr std::string_view app_origin = "shopdesk://localhost";
inline constexpr std::size_t ipc_body_limit = 16 * 1024 * 1024;
inline constexpr std::size_t poll_queue_limit = 1024;
inline constexpr std::string_view interrupted_text = "后台操作中断，请刷新确认结果。";
inline constexpr std::string_view body_too_large_text = "IPC request body too large";

// The body of a call: a parsed JSON payload, or raw bytes.
using PayloadJson = nlohmann::json;
using Payload = std::variant<PayloadJson, Bytes>;

// Answers one call exactly once. Any thread may send; the reply is
// finished on the main thread. Dropping one unanswered answers the
// interrupted text, so no page promise can hang.
class Responder {
 public:
  // Out of line, where `State` is complete (Clang needs its destructor).
  Responder();
  Responder(App& app, ReplySink sink);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void send(Result<Json, std::string> outcome);
  bool answered() const noexcept { return !state_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct Call {
  std::string command;
  std::string label;            // the caller's window, from the native registry
  std::uint64_t page_load = 0;  // the caller's current page load (channels bind to it)
  Payload payload;
  // A JSON payload as the page sent it: the parsed payload keeps object
  // members in key order, and a value passed on as it is keeps the page's.
  std::string json_text;
  Headers headers;
  Responder responder;
};

// "%41" -> "A"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// The answer form of a command outcome (200 with JSON, 400 with one string).
HttpReply reply_for(const Result<Json, std::string>& outcome);

// A message channel the page passed as an argument.
struct ChannelRef {
  std::string label;
  std::uint64_t page_load = 0;
  std::uint64_t id = 0;
};

class IpcHub {
 public:
  explicit IpcHub(App& app);

  // Main thread. See shell.hpp.
  void handle(IpcRequest request, ReplySink reply);
  void page_committed(std::string_view label);

  // Main thread: queue an event for `label` if its page listens to it.
  Result<void, std::string> emit(std::string_view label, std::string_view event, Json payload);
  // Main thread: queue a channel message for the page load it was made by.
  Result<void, std::string> send_channel(const ChannelRef& channel, Json message);

  // The page load a view is on now (0 before its first).
  std::uint64_t page_load(std::string_view label) const;
  // Messages queued for `label` and not yet collected (tests, test bridge).
  std::vector<Json> pending(std::string_view label) const;

  // Whether a poll of `label` waits for messages.
  bool polling(std::string_view label) const {
    auto it = views_.find(label);
    return it != views_.end() && it->second.poll.has_value();
  }

  // The long poll's idle answer; tests shorten it.
  void set_poll_timeout(std::chrono::milliseconds timeout) { poll_timeout_ = timeout; }

 private:
  struct View {
    std::uint64_t page_load = 1;
    std::uint64_t next_seq = 1;
    std::deque<Json> messages;
    std::set<std::string, std::less<>> listeners;
    std::optional<ReplySink> poll;
    std::uint64_t poll_after = 0;
    std::uint64_t poll_number = 0;
  };
  View& view(std::string_view label);
  void queue(View& v, Json message);
  void answer_poll(View& v);
  void builtin(const CallerView& caller, std::string_view name, const PayloadJson& args, ReplySink reply);
  void poll(const CallerView& caller, const PayloadJson& args, ReplySink reply);

  App& app_;
  std::map<std::string, View, std::less<>> views_;
  std::chrono::milliseconds poll_timeout_{25'000};
};

}  // namespace zarn::shell
