// The v1 local task queue family: a ping, a claim and a completion, read
// through their field tables (a completion reads its task fields, the others
// ignore them), each answered with the fixed v1 envelope.
#include "native_host/v1.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_core/json_decode.hpp"
#include "desktop_core/local_tasks.hpp"
#include "desktop_core/state.hpp"
#include "native_host/host_reply.hpp"

namespace native_host {
namespace {

using desktop_core::LocalTaskOutcome;
namespace json = desktop_core::json;
using json::Value;

// Both in the order of their enumerations.
constexpr std::array<std::string_view, 3> command_names = {"ping", "claim", "complete"};
constexpr std::array<std::string_view, 2> outcome_names = {"succeeded", "failed"};

// A position found in command_names is cast straight to this type, so a new command needs its name
// at the same place there: "complete" is at 2 and becomes Complete.
enum class Command { Ping, Claim, Complete };

struct Request : MessageHead {
  std::string subject_id;
};

// The task fields belong to completions only; other types ignore them like
// any other key.
struct Completion {
  std::int64_t task_id = 0;
  std::int64_t attempt = 0;
  std::string outcome;
};

constexpr json::RecordReader request_reader("Request", std::array{
    version_field<Request>, type_field<Request>,
    json::read_field<&Request::subject_id, json::read_string>({"subjectId"}),
}, json::UnknownFields::Skip, /*array_form=*/false);

constexpr json::RecordReader completion_reader("Completion", std::array{
    json::read_field<&Completion::task_id, json::read_i64>({"taskId"}),
    json::read_field<&Completion::attempt, json::read_i64>({"attempt"}),
    json::read_field<&Completion::outcome, json::read_string>({"outcome"}),
}, json::UnknownFields::Skip, /*array_form=*/false);

// The match is exact, case included: "failed" in outcome_names gives 1, while "Failed" gives
// nullopt.
template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names, std::string_view name) {
  const auto found = std::ranges::find(names, name);
  if (found == names.end()) return std::nullopt;
  return static_cast<std::size_t>(found - names.begin());
}

// The version is fixed at 1, so a request that names another version is still answered in this
// envelope.
Value error_reply(std::string_view text) { return Value{{"version", 1}, {"ok", false}, {"error", text}}; }
Value ok_reply(Value data) { return Value{{"version", 1}, {"ok", true}, {"data", std::move(data)}}; }

Value task_json(const desktop_core::LocalTask& task) {
  return Value{{"id", task.id},           {"subjectId", task.subject_id}, {"shopId", task.shop_id},
               {"status", task.status},   {"attempt", task.attempt},      {"createdAt", task.created_at}};
}

}  // namespace

// The checks run from the message's shape to its version to the desktop's state, and no task call
// is made until all have passed. Each failure comes back as a reply with ok false.
Value handle_v1_message(std::span<const std::uint8_t> message, const std::filesystem::path& state_path) {
  const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
  const auto document = json::parse_document(text);
  if (!document) return error_reply(malformed_text);
  const auto request = request_reader.read(*document);
  if (!request) return error_reply(malformed_text);
  // The type is judged before the version, so an unknown type sent with version 2 is answered as
  // malformed, not as an unsupported version.
  const auto command = index_of(command_names, request->type);
  if (!command) return error_reply(malformed_text);
  std::optional<Completion> completion;
  std::optional<std::size_t> outcome;
  if (static_cast<Command>(*command) == Command::Complete) {
    auto read = completion_reader.read(*document);
    // The outcome stays empty both when the task fields can't be read and when the word is not in
    // the table, so the one test below covers both.
    if (read) outcome = index_of(outcome_names, read->outcome);
    if (!outcome) return error_reply(malformed_text);
    completion = std::move(*read);
  }
  if (request->version != 1) return error_reply("协议版本不受支持");
  if (auto running = desktop_core::require_desktop_running(state_path); !running) {
    return error_reply(running.error().message());
  }
  switch (static_cast<Command>(*command)) {
    case Command::Ping: {
      auto done = desktop_core::touch_subject(state_path, request->subject_id);
      return done ? ok_reply(nullptr) : error_reply(done.error().message());
    }
    case Command::Claim: {
      auto claimed = desktop_core::claim_task(state_path, request->subject_id);
      if (!claimed) return error_reply(claimed.error().message());
      // Two layers are opened here: the outer one tells failure from success, the inner one
      // whether a task was claimed. No task is a success with null data, not an error.
      return ok_reply(*claimed ? task_json(**claimed) : Value(nullptr));
    }
    case Command::Complete: {
      // Both optionals hold values here, because the Complete block above returns early otherwise.
      // The cast relies on the table's order: "succeeded" passes 0 and "failed" passes 1.
      auto done = desktop_core::complete_task(state_path, request->subject_id, completion->task_id,
                                              completion->attempt, static_cast<LocalTaskOutcome>(*outcome));
      return done ? ok_reply(nullptr) : error_reply(done.error().message());
    }
  }
  return error_reply(malformed_text);
}

}  // namespace native_host
