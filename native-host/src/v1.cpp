#include "native_host/v1.hpp"

#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_core/local_tasks.hpp"
#include "desktop_core/state.hpp"

namespace native_host {
namespace {

using desktop_core::LocalTaskOutcome;
using desktop_core::json::Value;

enum class Command { Ping, Claim, Complete };

struct Request {
  std::int64_t version = 0;
  std::string subject_id;
  Command command = Command::Ping;
  std::int64_t task_id = 0;
  std::int64_t attempt = 0;
  LocalTaskOutcome outcome = LocalTaskOutcome::Succeeded;
};

constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();

const Value* member(const Value& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<Request> read_request(std::span<const std::uint8_t> message) {
  const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
  auto parsed = desktop_core::json::parse(text, {.refuse_duplicate_keys = true});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Value& v = *parsed;
  Request r;
  const Value* version = member(v, "version");
  const Value* subject = member(v, "subjectId");
  const Value* type = member(v, "type");
  if (version == nullptr || !desktop_core::json::is_integer_in(*version, 0, 255)) return std::nullopt;
  if (subject == nullptr || !subject->is_string() || type == nullptr || !type->is_string()) return std::nullopt;
  r.version = version->get<std::int64_t>();
  r.subject_id = subject->get<std::string>();
  const auto& name = type->get_ref<const std::string&>();
  if (name == "ping") {
    r.command = Command::Ping;
  } else if (name == "claim") {
    r.command = Command::Claim;
  } else if (name == "complete") {
    // The task fields belong to completions only; other types ignore them.
    r.command = Command::Complete;
    const Value* task = member(v, "taskId");
    const Value* attempt = member(v, "attempt");
    const Value* outcome = member(v, "outcome");
    if (task == nullptr || !desktop_core::json::is_integer_in(*task, i64_min, i64_max)) return std::nullopt;
    if (attempt == nullptr || !desktop_core::json::is_integer_in(*attempt, i64_min, i64_max)) return std::nullopt;
    if (outcome == nullptr || !outcome->is_string()) return std::nullopt;
    r.task_id = task->get<std::int64_t>();
    r.attempt = attempt->get<std::int64_t>();
    const auto& o = outcome->get_ref<const std::string&>();
    if (o == "succeeded") {
      r.outcome = LocalTaskOutcome::Succeeded;
    } else if (o == "failed") {
      r.outcome = LocalTaskOutcome::Failed;
    } else {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return r;
}

Value error_reply(std::string_view text) { return Value{{"version", 1}, {"ok", false}, {"error", text}}; }
Value ok_reply(Value data) { return Value{{"version", 1}, {"ok", true}, {"data", std::move(data)}}; }

Value task_json(const desktop_core::LocalTask& task) {
  return Value{{"id", task.id},           {"subjectId", task.subject_id}, {"shopId", task.shop_id},
               {"status", task.status},   {"attempt", task.attempt},      {"createdAt", task.created_at}};
}

}  // namespace

Value handle_v1_message(std::span<const std::uint8_t> message, const std::filesystem::path& state_path) {
  const auto request = read_request(message);
  if (!request) return error_reply("消息格式无效");
  if (request->version != 1) return error_reply("协议版本不受支持");
  if (auto running = desktop_core::require_desktop_running(state_path); !running) {
    return error_reply(running.error().message());
  }
  switch (request->command) {
    case Command::Ping: {
      auto done = desktop_core::touch_subject(state_path, request->subject_id);
      return done ? ok_reply(nullptr) : error_reply(done.error().message());
    }
    case Command::Claim: {
      auto claimed = desktop_core::claim_task(state_path, request->subject_id);
      if (!claimed) return error_reply(claimed.error().message());
      return ok_reply(*claimed ? task_json(**claimed) : Value(nullptr));
    }
    case Command::Complete: {
      auto done = desktop_core::complete_task(state_path, request->subject_id, request->task_id, request->attempt,
                                              request->outcome);
      return done ? ok_reply(nullptr) : error_reply(done.error().message());
    }
  }
  return error_reply("消息格式无效");
}

}  // namespace native_host
