// The page's command arguments as the bridge decodes them: the request body
// read as the bridge reads it, then every command's payload arguments taken
// in order by the command table's own readers (nothing of a command runs).
// The first byte says how the body comes: 'J' as JSON, 'B' as raw bytes.
// Checks: a refusal is the "invalid args" text of that command; keys a
// command does not know change nothing; a payload that is no object reads
// as an empty one; a bytes payload is refused by exactly the commands that
// need payload keys.
#include <string>
#include <string_view>

#include "commands/command.hpp"
#include "shell/ipc.hpp"
#include "support.hpp"

namespace {

namespace commands = zarn::commands;
namespace shell = zarn::shell;

constexpr std::string_view extra_key = "notAnArgumentOfAnyCommand";

shell::Call call_of(std::string_view command, shell::Payload payload) {
  shell::Call call;
  call.command = std::string(command);
  call.label = "main";
  call.payload = std::move(payload);
  return call;
}

std::optional<std::string> check(const commands::CommandEntry& row, shell::Payload payload) {
  const auto call = call_of(row.name, std::move(payload));
  return row.check_payload_args(call, std::span<const std::string_view>(row.keys.data(), row.key_count));
}

void check_refusal(const commands::CommandEntry& row, const std::optional<std::string>& error) {
  if (!error) return;
  const std::string expected_start = "invalid args `";
  fuzz::require(error->starts_with(expected_start), "a refusal that is not the invalid-args text");
  fuzz::require(error->find("` for command `" + std::string(row.name) + "`: ") != std::string::npos,
                "a refusal that names another command");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body = fuzz::text_of(data + 1, size - 1);
  const auto table = commands::command_table();

  if (data[0] == 'B') {
    const shell::Bytes bytes(data + 1, data + size);
    for (const auto& row : table) {
      const auto error = check(row, bytes);
      check_refusal(row, error);
      if (error)
        fuzz::require(error->find("but the IPC call used a bytes payload") != std::string::npos,
                      "a bytes payload refused for another reason");
      if (check(row, shell::PayloadJson::object()))
        fuzz::require(error.has_value(), "a command that needs payload keys takes a bytes payload");
    }
    return 0;
  }
  if (data[0] != 'J') return 0;

  // As the bridge reads a JSON body: an empty one is an empty object.
  shell::PayloadJson payload = shell::PayloadJson::object();
  if (!body.empty()) {
    try {
      payload = shell::PayloadJson::parse(body.begin(), body.end());
    } catch (const shell::PayloadJson::exception&) {
      return 0;
    }
  }
  for (const auto& row : table) {
    const auto error = check(row, payload);
    check_refusal(row, error);
    if (payload.is_object()) {
      if (payload.contains(extra_key)) continue;
      auto extended = payload;
      extended[std::string(extra_key)] = shell::PayloadJson::array({1, "x", nullptr});
      fuzz::require(check(row, extended) == error, "a key no command knows changes the decoding");
    } else {
      fuzz::require(check(row, shell::PayloadJson::object()) == error, "a payload that is no object reads otherwise");
    }
  }
  return 0;
}
