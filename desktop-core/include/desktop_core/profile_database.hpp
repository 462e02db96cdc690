// The profile database browser-profiles.sqlite3 and the managed profile
// folders, both beside state.sqlite3. The desktop program creates and
// migrates the database; hosts only open it.
#pragma once

#include <cstdint>
#include <filesystem>

#include "desktop_core/error.hpp"
#include "desktop_core/sqlite.hpp"

namespace desktop_core {

inline constexpr int profile_database_busy_timeout_ms = 5000;

// browser-profiles.sqlite3 beside the state database.
std::filesystem::path profile_database_path(const std::filesystem::path& state_path);
// The folder browser-profiles beside the state database; a managed profile
// lives in browser-profiles/<id>/<revision>.
std::filesystem::path profile_root_path(const std::filesystem::path& state_path);
// The user-data folder of one revision of a managed profile: <root>/<id>/<revision>.
std::filesystem::path profile_folder(const std::filesystem::path& profile_root, std::int64_t id, std::int64_t revision);

// Read-only, never creating the file.
Result<sql::Connection> open_profile_database_read_only(const std::filesystem::path& state_path);
// Read-write, never creating the file.
Result<sql::Connection> open_existing_profile_database(const std::filesystem::path& state_path);

}  // namespace desktop_core
