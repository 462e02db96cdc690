// The host's rows describing its live extension connection.
#pragma once

#include <filesystem>
#include <string_view>

#include "desktop_core/error.hpp"
#include "desktop_core/session.hpp"

namespace desktop_core {

Result<void> upsert_connection(const std::filesystem::path& state_path, std::string_view connection_id,
                               const ConnectionSession& session);
// Deletes the connection's port, context, connection, profile and plug-in
// query port rows in one transaction.
Result<void> remove_connection(const std::filesystem::path& state_path, std::string_view connection_id);

}  // namespace desktop_core
