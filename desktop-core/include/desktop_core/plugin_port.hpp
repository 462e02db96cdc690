// The host's side of the plug-in query port of a registered session: the
// port's heartbeat, the questions handed to the extension and their replies.
// The desktop's side of the same rows is in plugin_query.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_core/error.hpp"
#include "desktop_core/json.hpp"
#include "desktop_core/plugin_query.hpp"
#include "desktop_core/sqlite.hpp"

namespace desktop_core {

// Opens the connection's port for the profile, or renews it when the
// connection holds it already. A new port drops every question queued for
// the profile's ports. PluginQueryStale for a blank or over-long id, and for
// a connection whose port belongs to another profile.
Result<void> register_plugin_port(const std::filesystem::path& state_path, std::string_view connection_id,
                                  std::string_view profile_id);
// The heartbeat, then the oldest unsent live question, marked sent before it
// is returned. PluginQueryOffline once the port expired or is gone;
// PluginQueryStale for a stored payload that does not read.
Result<std::optional<json::Value>> poll_plugin_port(const std::filesystem::path& state_path,
                                                    std::string_view connection_id);
// The stored payload of the question, now marked sent; none when another
// writer took it or it expired.
Result<std::optional<std::string>> mark_plugin_query_sent(sql::Connection& db, std::string_view request_id,
                                                          std::string_view connection_id, std::int64_t now);
// Stores the extension's reply to a sent question of this connection while
// the question is unanswered and unexpired and the port live; otherwise
// PluginQueryStale, as for a reply that is not a well-formed query result.
Result<void> store_plugin_query_result(const std::filesystem::path& state_path, std::string_view connection_id,
                                       const json::Value& reply);
// Inside the caller's transaction; the port's questions go with it.
Result<void> remove_plugin_port(sql::Connection& db, std::string_view connection_id);

}  // namespace desktop_core
