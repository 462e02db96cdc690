/*
 * Derives from the state file's path where the profile database and the profile folders lie, both
 * beside that file, and opens the database for reading only or for reading and writing.
 */
#include "desktop_core/profile_database.hpp"

#include <sqlite3.h>

#include <string>

namespace desktop_core {

std::filesystem::path profile_database_path(const std::filesystem::path& state_path) {
  return state_path.parent_path() / "browser-profiles.sqlite3";
}

std::filesystem::path profile_root_path(const std::filesystem::path& state_path) {
  return state_path.parent_path() / "browser-profiles";
}

// Gives each revision its own folder: id 7 at revision 3 lies in 7/3 below the root.
std::filesystem::path profile_folder(const std::filesystem::path& profile_root, std::int64_t id, std::int64_t revision) {
  return profile_root / std::to_string(id) / std::to_string(revision);
}

Result<sql::Connection> open_profile_database_read_only(const std::filesystem::path& state_path) {
  return sql::Connection::open(profile_database_path(state_path), SQLITE_OPEN_READONLY,
                               profile_database_busy_timeout_ms);
}

// SQLITE_OPEN_CREATE is left out, so a missing file is not asked to be created.
Result<sql::Connection> open_existing_profile_database(const std::filesystem::path& state_path) {
  return sql::Connection::open(profile_database_path(state_path), SQLITE_OPEN_READWRITE,
                               profile_database_busy_timeout_ms);
}

}  // namespace desktop_core
