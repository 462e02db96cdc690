// The host's side of the cloud tasks queued for a registered session's
// plug-in query port: handing the task out and storing the extension's reply
// as its result. The desktop queues them through dispatch.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_core/dispatch.hpp"
#include "desktop_core/error.hpp"
#include "desktop_core/json.hpp"

namespace desktop_core {

// Hands the connection's queued cloud task out: marks it delivered and
// returns the message for the extension, the only place the toolbox token is
// ever in the clear. A task whose token cannot be used is answered at once
// with the credential failure and gives no message. Every stored payload but
// a delivered overview's loses `overviewContext` and `protectedToken`.
Result<std::optional<json::Value>> next_dispatch_delivery(const std::filesystem::path& state_path,
                                                          std::string_view connection_id);
// Stores the extension's reply as the result of the connection's open cloud
// task of the same id; the task's action when stored, none when the reply
// belongs to no open task. A stored result never leaves `protectedToken`.
Result<std::optional<std::string>> store_dispatch_result(const std::filesystem::path& state_path,
                                                         std::string_view connection_id, const json::Value& reply);

}  // namespace desktop_core
