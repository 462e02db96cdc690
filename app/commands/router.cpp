// The router: a call's command found by exact name in the table, and the inputs read for its body.
#include <algorithm>

#include "commands/command.hpp"

namespace zarn::commands {

std::string state_not_managed(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
      command);
}

// A bytes payload is an error, while a payload that is no JSON object, or an object without the
// key, gives nullptr. A key sent as null is found and gives a pointer to that null, so the two
// stay apart. The pointer aims into `call.payload` and dies with it.
shell::Result<const Value*, std::string> payload_value(const shell::Call& call, std::string_view key) {
  const auto* json = std::get_if<shell::PayloadJson>(&call.payload);
  if (!json)
    return std::unexpected(desktop_core::json::invalid_args(
        key, call.command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call.command,
                    key)));
  if (!json->is_object()) return nullptr;
  auto it = json->find(key);
  if (it == json->end()) return nullptr;
  return &*it;
}

// False means that no row has this name and nothing was run; true says only that `run` was called,
// not that the command succeeded.
bool invoke_handler(shell::Call& call, shell::App& app) {
  const auto table = command_table();
  auto row = std::ranges::find_if(table, [&](const CommandEntry& entry) { return entry.name == call.command; });
  if (row == table.end()) return false;
  row->run(call, app, std::span<const std::string_view>(row->keys.data(), row->key_count));
  return true;
}

}  // namespace zarn::commands
