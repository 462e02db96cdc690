// The bridge's request road. Every request is checked before anything runs
// (POST only, the engine-set Origin equal to our page origin, a view of ours
// showing our page); the caller's label comes from the backend's window
// registry, never from the request. Program commands go to the installed
// invoke handler as one `Call`; built-ins run here behind the permission
// table; events and channel messages wait in one numbered queue per view
// until the page's long poll collects them.
#include "shell/ipc.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "shell/runtime.hpp"

namespace zarn::shell {

namespace {

// Routes page requests to commands and carries messages back to the page. `handle` refuses bad
// requests in a fixed order, then splits on the path: `cmd/` becomes a Call for the installed
// handler, `shell/` goes to `poll` or `builtin`. A command's answer returns through its Responder,
// which posts the finished reply to the main thread, while `emit` and `send_channel` share
// `queue`, which numbers a message and releases a waiting poll. The per-window state in `views_`
// is used without a lock, so the hub's methods belong on the main thread; `page_committed` resets
// that state for a new page.
HttpReply empty_reply(int status) { return HttpReply{.status = status, .headers = {}, .body = {}}; }

HttpReply json_reply(const Json& value) { return reply_for(Result<Json, std::string>(value)); }

HttpReply error_reply(std::string text) { return reply_for(std::unexpected(std::move(text))); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower_ascii(std::string text) {
  for (auto& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// The media type without parameters, lower case, blanks trimmed.
std::string media_type(const Headers& headers) {
  auto it = headers.find("content-type");
  if (it == headers.end()) return {};
  std::string_view value = it->second;
  // Without a ";" `find` gives npos and `substr` keeps the whole value. "Application/JSON;
  // charset=utf-8" ends up as "application/json".
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return lower_ascii(std::string(value));
}

bool shows_our_page(const CallerView& caller) {
  return caller.kind == WindowKind::AppPage && caller.url.starts_with(std::string(app_origin) + "/");
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // Skips both digits, so decoded output is not scanned again: "%2541" becomes "%41", not
        // "A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// ---- Responder --------------------------------------------------------------

struct Responder::State {
  // Not owned; the App must outlive every unanswered Responder, since even the destructor posts
  // through it.
  App* app;
  ReplySink sink;
};

Responder::Responder() = default;

Responder::Responder(App& app, ReplySink sink) : state_(std::make_unique<State>(State{&app, std::move(sink)})) {}

Responder::Responder(Responder&&) noexcept = default;

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // The call held so far would lose its only way to answer, so it gets the interrupted text
    // before its state is replaced.
    if (state_) send(std::unexpected(std::string(interrupted_text)));
    state_ = std::move(other.state_);
  }
  return *this;
}

Responder::~Responder() {
  if (state_) send(std::unexpected(std::string(interrupted_text)));
}

void Responder::send(Result<Json, std::string> outcome) {
  if (!state_) return;
  // Emptying `state_` first makes `answered()` true and turns a second send, or the destructor's,
  // into a no-op. The reply text is built on the calling thread; only the sink runs on the main
  // thread.
  auto state = std::move(state_);
  state->app->backend().post_main(
      [sink = std::move(state->sink), reply = reply_for(outcome)]() mutable { sink(std::move(reply)); });
}

HttpReply reply_for(const Result<Json, std::string>& outcome) {
  HttpReply reply;
  // Set for both outcomes, because the page's fetch could not read an error text without the
  // allow-origin header.
  reply.headers = {{"Access-Control-Allow-Origin", std::string(app_origin)},
                   {"Content-Type", "application/json; charset=utf-8"},
                   {"Cache-Control", "no-store"}};
  if (outcome) {
    reply.body = outcome->dump();
  } else {
    reply.status = 400;
    reply.body = Json(outcome.error()).dump();
  }
  return reply;
}

// ---- the hub ------------------------------------------------------------------

IpcHub::IpcHub(App& app) : app_(app) {}

void IpcHub::handle(IpcRequest request, ReplySink reply) {
  const bool our_origin = request.origin && *request.origin == app_origin;
  // A preflight is answered on the origin alone; the caller's view is checked on the POST that
  // follows.
  if (request.method == "OPTIONS") {
    if (!our_origin) return reply(empty_reply(403));
    return reply(HttpReply{.status = 204,
                           .headers = {{"Access-Control-Allow-Origin", std::string(app_origin)},
                                       {"Access-Control-Allow-Methods", "POST"},
                                       {"Access-Control-Allow-Headers", "content-type, x-expected-account"}},
                           .body = {}});
  }
  if (request.method != "POST") return reply(empty_reply(405));
  if (!our_origin || !request.caller || !shows_our_page(*request.caller)) return reply(empty_reply(403));
  // Checked before any parsing. A body of exactly `ipc_body_limit` bytes still passes.
  if (request.body.size() > ipc_body_limit) return reply(error_reply(std::string(body_too_large_text)));

  const CallerView& caller = *request.caller;
  // Header names reach commands in lower case, whatever the backend saw.
  Headers headers;
  for (auto& [name, value] : request.headers) headers.emplace(lower_ascii(name), std::move(value));
  request.headers = std::move(headers);
  std::string_view path = request.path;
  // The query is cut before decoding, so an encoded "?" stays in the name: "cmd/a%3Fb?x=1" gives
  // the command "a?b".
  if (auto query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);

  const bool json_body = media_type(request.headers) == "application/json";
  auto parse_json = [&](std::string_view name) -> Result<PayloadJson, std::string> {
    // An empty JSON body counts as an object without members, so commands without arguments need
    // not send "{}". In that case `json_text` stays empty although the payload is an object.
    if (request.body.empty()) return PayloadJson::object();
    try {
      return PayloadJson::parse(request.body.begin(), request.body.end());
    } catch (const Json::exception& error) {
      return std::unexpected(fmt::format("invalid IPC payload for command {}: {}", name, error.what()));
    }
  };

  if (path.starts_with("cmd/")) {
    std::string name = percent_decode(path.substr(4));
    Payload payload = Bytes{};
    std::string json_text;
    if (json_body) {
      auto parsed = parse_json(name);
      if (!parsed) return reply(error_reply(std::move(parsed).error()));
      payload = std::move(*parsed);
      json_text.assign(request.body.begin(), request.body.end());
    } else {
      payload = std::move(request.body);
    }
    Call call{.command = std::move(name),
              .label = caller.label,
              .page_load = view(caller.label).page_load,
              .payload = std::move(payload),
              .json_text = std::move(json_text),
              .headers = std::move(request.headers),
              .responder = Responder(app_, std::move(reply))};
    auto& invoke = app_.handlers().invoke;
    // A false result means that no handler knows the command. The handler may have moved the
    // responder out before returning; a moved-from Responder reads as answered, so no second reply
    // is tried.
    if (!invoke || !invoke(call)) {
      if (!call.responder.answered())
        call.responder.send(std::unexpected(fmt::format("Command {} not found", call.command)));
    }
    return;
  }
  if (path.starts_with("shell/")) {
    std::string name = percent_decode(path.substr(6));
    PayloadJson args = PayloadJson::object();
    // A body of another media type is ignored here, and the built-in sees an empty object.
    if (json_body) {
      auto parsed = parse_json(name);
      if (!parsed) return reply(error_reply(std::move(parsed).error()));
      args = std::move(*parsed);
    }
    // Taken before the permission table is read, so a view needs no entry there to collect its own
    // queue.
    if (name == "poll") return poll(caller, args, std::move(reply));
    return builtin(caller, name, args, std::move(reply));
  }
  reply(empty_reply(404));
}

void IpcHub::builtin(const CallerView& caller, std::string_view name, const PayloadJson& args, ReplySink reply) {
  const auto& table = app_.config().builtin_permissions;
  auto entry = table.find(name);
  // A name missing from the table is refused for every window; a listed name needs the caller's
  // exact label.
  const bool allowed = entry != table.end() && std::find(entry->second.begin(), entry->second.end(),
                                                         caller.label) != entry->second.end();
  if (!allowed) return reply(error_reply(fmt::format("Command {} not allowed", name)));

  auto& backend = app_.backend();
  const std::string& label = caller.label;
  // Yields nothing when the arguments are not an object or `event` is missing or not a string; the
  // caller turns that into an error reply.
  auto event_name = [&]() -> std::optional<std::string> {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find("event");
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };

  if (name == "app.version") return reply(json_reply(app_.config().version));
  if (name == "app.identifier") return reply(json_reply(app_.config().identifier));
  if (name == "event.listen" || name == "event.unlisten") {
    auto event = event_name();
    if (!event) return reply(error_reply(fmt::format("invalid args `event` for command {}", name)));
    // A set, not a count: after two listens for the same event, one unlisten ends it. The page
    // must therefore do its own counting.
    auto& listeners = view(label).listeners;
    if (name == "event.listen")
      listeners.insert(*event);
    else
      listeners.erase(*event);
    return reply(json_reply(nullptr));
  }
  if (name == "window.minimize") {
    backend.minimize(label);
  } else if (name == "window.toggle_maximize") {
    backend.toggle_maximize(label);
  } else if (name == "window.double_click_maximize") {
    backend.double_click_maximize(label);
  } else if (name == "window.close") {
    backend.request_close(label);
  } else if (name == "window.start_dragging") {
    backend.begin_move_drag(label);
  } else {
    // Reached when the table allows a name that has no branch above.
    return reply(error_reply(fmt::format("Command {} not allowed", name)));
  }
  reply(json_reply(nullptr));
}

// Finds or creates. The reference stays valid while other views are added, because map nodes do
// not move.
IpcHub::View& IpcHub::view(std::string_view label) {
  auto it = views_.find(label);
  if (it == views_.end()) it = views_.emplace(std::string(label), View{}).first;
  return it->second;
}

// Numbers start at 1 and rise by one per view. At the limit of 1024 the oldest message goes:
// adding number 1025 to a full queue drops number 1. A page can notice the loss as a gap in `seq`.
void IpcHub::queue(View& v, Json message) {
  message["seq"] = v.next_seq++;
  v.messages.push_back(std::move(message));
  while (v.messages.size() > poll_queue_limit) v.messages.pop_front();
  if (v.poll) answer_poll(v);
}

void IpcHub::answer_poll(View& v) {
  if (!v.poll) return;
  Json out = Json::array();
  // Messages are copied out and stay queued until a later poll confirms them through `after`, so a
  // lost reply can be asked for again. With 5 and 6 queued and `after` 4, both are sent; a poll
  // with `after` 6 removes them.
  for (const auto& message : v.messages)
    if (message["seq"].get<std::uint64_t>() > v.poll_after) out.push_back(message);
  // Collected messages are gone; a later poll asks only for newer ones.
  while (!v.messages.empty() && v.messages.front()["seq"].get<std::uint64_t>() <= v.poll_after)
    v.messages.pop_front();
  // The slot is emptied before the sink runs, so one poll cannot be answered twice.
  auto sink = std::move(*v.poll);
  v.poll.reset();
  sink(json_reply(out));
}

void IpcHub::poll(const CallerView& caller, const PayloadJson& args, ReplySink reply) {
  std::uint64_t after = 0;
  if (args.is_object()) {
    auto it = args.find("after");
    // A missing, negative or non-integer `after` counts as 0, which confirms nothing.
    if (it != args.end() && it->is_number_unsigned()) after = it->get<std::uint64_t>();
  }
  View& v = view(caller.label);
  // One poll waits per view. A newer one releases the older with an empty array, so its request
  // does not hang.
  if (v.poll) {
    auto older = std::move(*v.poll);
    v.poll.reset();
    older(json_reply(Json::array()));
  }
  while (!v.messages.empty() && v.messages.front()["seq"].get<std::uint64_t>() <= after) v.messages.pop_front();
  v.poll = std::move(reply);
  v.poll_after = after;
  if (!v.messages.empty()) return answer_poll(v);

  // Timers are not cancelled when a poll is answered early; the number lets an old timer see that
  // its poll has been replaced.
  const std::uint64_t number = ++v.poll_number;
  auto timer = std::make_shared<asio::steady_timer>(app_.runtime().context(), poll_timeout_);
  timer->async_wait([this, timer, label = caller.label, number, load = v.page_load](const std::error_code& error) {
    if (error) return;
    // The timer fires on a runtime thread, so the check moves to the main thread and finds the
    // view again by label.
    app_.backend().post_main([this, label, number, load] {
      auto it = views_.find(label);
      if (it == views_.end()) return;
      View& current = it->second;
      // The page load is compared too, because `page_committed` restarts `poll_number`: poll 1 of
      // the old page must not end poll 1 of the new one.
      if (current.poll && current.poll_number == number && current.page_load == load) answer_poll(current);
    });
  });
}

void IpcHub::page_committed(std::string_view label) {
  View& v = view(label);
  if (v.poll) {
    auto older = std::move(*v.poll);
    v.poll.reset();
    older(json_reply(Json::array()));
  }
  const auto next_load = v.page_load + 1;
  // Drops listeners, queued messages and numbering together; only the page load carries on, one
  // higher.
  v = View{};
  v.page_load = next_load;
}

Result<void, std::string> IpcHub::emit(std::string_view label, std::string_view event, Json payload) {
  if (!app_.backend().find_window(label)) return std::unexpected(fmt::format("window {} not found", label));
  auto it = views_.find(label);
  // Looks up without creating a view, and queues nothing for an event the page has not asked for.
  if (it == views_.end() || !it->second.listeners.contains(event))
    return std::unexpected(fmt::format("no listener of {} in window {}", event, label));
  queue(it->second, Json{{"kind", "event"}, {"event", std::string(event)}, {"payload", std::move(payload)}});
  return {};
}

Result<void, std::string> IpcHub::send_channel(const ChannelRef& channel, Json message) {
  auto it = views_.find(channel.label);
  // A channel made on load 2 is closed once the page reloads to load 3, even though the window is
  // still there.
  if (it == views_.end() || it->second.page_load != channel.page_load || !app_.backend().find_window(channel.label))
    return std::unexpected(std::string("channel closed"));
  queue(it->second, Json{{"kind", "channel"}, {"channel", channel.id}, {"message", std::move(message)}});
  return {};
}

std::uint64_t IpcHub::page_load(std::string_view label) const {
  auto it = views_.find(label);
  // 1 is also what a new View starts with, so the answer does not change when the view is first
  // created.
  return it == views_.end() ? 1 : it->second.page_load;
}

std::vector<Json> IpcHub::pending(std::string_view label) const {
  auto it = views_.find(label);
  if (it == views_.end()) return {};
  // A copy, which includes messages already sent in a poll reply but not yet confirmed by a later
  // `after`.
  return {it->second.messages.begin(), it->second.messages.end()};
}

}  // namespace zarn::shell
