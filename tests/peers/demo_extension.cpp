// Plays the version-1 extension against a host binary and prints every frame
// that crosses the pipe: a ping, a claim and the completion of the claimed
// task. Usage: fake-extension-demo HOST [SUBJECT]
#include <cstdio>
#include <string>

#include <shopdesk/build_settings.hpp>

#include "fake_extension.hpp"

namespace {

// A string_view need not end in a null byte, so the length is passed as the precision. Flushing at
// once keeps the frames visible while the next reply is awaited.
void show(const char* direction, std::string_view body) {
  std::printf("%s [%zu bytes] %.*s\n", direction, body.size(), static_cast<int>(body.size()), body.data());
  std::fflush(stdout);
}

// The object check comes first because value() throws on other JSON types. The null that exchange
// returns on failure therefore counts as no success.
bool succeeded(const nlohmann::json& reply) { return reply.is_object() && reply.value("ok", false); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: fake-extension-demo HOST [SUBJECT]\n", stderr);
    return 2;
  }
  std::string subject = argc > 2 ? argv[2] : "A";
  auto origin = peers::extension_origin(shopdesk::build::v1_extension_id);
  std::printf("starting %s %s\n", argv[1], origin.c_str());
  peers::HostLaunch launch;
  launch.host = argv[1];
  launch.origin = origin;
  auto extension = peers::FakeExtension::start(std::move(launch));
  if (!extension) {
    std::fprintf(stderr, "%s\n", extension.error().c_str());
    return 1;
  }

  // Sends one message and blocks for one reply, printing both. A failed send or receive is
  // reported here and becomes JSON null, so callers need no separate error path.
  auto exchange = [&](const nlohmann::ordered_json& message) -> nlohmann::json {
    auto body = message.dump();
    show("extension -> host", body);
    if (auto sent = extension->send(body); !sent) {
      std::fprintf(stderr, "send failed: %s\n", sent.error().c_str());
      return nullptr;
    }
    auto reply = extension->recv();
    if (!reply) {
      std::fprintf(stderr, "no reply: %s\n", std::string(peers::recv_error_name(reply.error())).c_str());
      return nullptr;
    }
    show("host -> extension", reply->body);
    return reply->json;
  };

  bool ok = true;
  using Message = nlohmann::ordered_json;
  auto ping = exchange(Message{{"version", 1}, {"type", "ping"}, {"subjectId", subject}});
  ok = ok && succeeded(ping);
  // The claim is sent even when the ping failed; ok remembers the earlier failure and keeps the
  // completion from being sent.
  auto claim = exchange(Message{{"version", 1}, {"type", "claim"}, {"subjectId", subject}});
  ok = ok && succeeded(claim);
  // With ok true, claim is known to be an object. A missing "data" reads as null here and leads to
  // the "no task" branch, which counts as a failed run.
  if (ok && claim["data"].is_object()) {
    auto done = exchange(Message{{"version", 1},
                          {"type", "complete"},
                          {"subjectId", subject},
                          {"taskId", claim["data"]["id"]},
                          {"attempt", claim["data"]["attempt"]},
                          {"outcome", "succeeded"}});
    ok = succeeded(done);
  } else if (ok) {
    std::puts("no task to claim");
    ok = false;
  }

  // Input is closed before the wait, so a host still reading sees its end instead of both sides
  // waiting on each other.
  extension->close_stdin();
  auto code = extension->wait();
  std::printf("host exited with code %d\n", code.value_or(-1));
  auto errors = extension->stderr_text();
  if (!errors.empty()) std::printf("host stderr: %s", errors.c_str());
  // An empty exit code is not equal to 0, so it also fails the run, as does any failed step above.
  return ok && code == 0 ? 0 : 1;
}
