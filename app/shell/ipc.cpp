#include "shell/ipc.hpp"

namespace zarn::shell {

struct Responder::State {
  App* app;
  ReplySink sink;
};

Responder::Responder(App& app, ReplySink sink) : state_(std::make_unique<State>(State{&app, std::move(sink)})) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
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
  auto state = std::move(state_);
  state->app->backend().post_main(
      [sink = std::move(state->sink), reply = reply_for(outcome)]() mutable { sink(std::move(reply)); });
}

HttpReply reply_for(const Result<Json, std::string>& outcome) {
  HttpReply reply;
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

IpcHub::IpcHub(App& app) : app_(app) {}

void IpcHub::handle(IpcRequest, ReplySink reply) { reply(HttpReply{.status = 403, .headers = {}, .body = {}}); }

void IpcHub::page_committed(std::string_view) {}

Result<void, std::string> IpcHub::emit(std::string_view, std::string_view, Json) {
  return std::unexpected(std::string("not listening"));
}

Result<void, std::string> IpcHub::send_channel(const ChannelRef&, Json) {
  return std::unexpected(std::string("channel closed"));
}

std::uint64_t IpcHub::page_load(std::string_view) const { return 0; }

std::vector<Json> IpcHub::pending(std::string_view) const { return {}; }

}  // namespace zarn::shell
