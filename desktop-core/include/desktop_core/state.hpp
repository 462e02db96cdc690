// The data folder, the state database and the desktop lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "desktop_core/error.hpp"
#include "desktop_core/sqlite.hpp"
#include "platform/file.hpp"

namespace desktop_core {

inline constexpr std::string_view app_identifier = "com.zarn.shopdesk";
inline constexpr std::string_view wechat_uat_identifier = "com.zarn.shopdesk.simulation.wechat.uat";

// The path of state.sqlite3; the only handle callers keep. Every operation
// opens its own connection from it.
struct StateStore {
  std::filesystem::path path;
};

Result<std::filesystem::path> state_database_path();
Result<std::filesystem::path> state_database_path_for(std::string_view identifier);

inline constexpr int state_busy_timeout_ms = 3000;

// Read-write, create, URI, no mutex; busy timeout 3 s; foreign keys on.
Result<sql::Connection> connect_state_database(const std::filesystem::path& path);

// Creates the folder (private to the user), the full schema and the seeds.
// Idempotent; safe from both programs at once.
Result<StateStore> open_state_database(const std::filesystem::path& path);

// Runs the schema batches on an open connection (used by open_state_database).
Result<void> create_core_schema(sql::Connection& db);
Result<void> create_dispatch_schema(sql::Connection& db);
Result<void> create_plugin_query_schema(sql::Connection& db);

// Whole seconds since 1970 (Clock before it).
Result<std::int64_t> current_unix_seconds();

// state.sqlite3 -> state.desktop.lock beside it.
std::filesystem::path desktop_lock_path(const std::filesystem::path& state_path);

// Held by the desktop program for its whole life.
class DesktopLock {
 public:
  explicit DesktopLock(platform::File file) noexcept : file_(std::move(file)) {}
  DesktopLock(DesktopLock&&) noexcept = default;
  DesktopLock& operator=(DesktopLock&&) noexcept = default;

 private:
  platform::File file_;
};

Result<DesktopLock> acquire_desktop_lock(const std::filesystem::path& state_path);

// Whether the desktop program holds its lock. Never takes the lock itself,
// so a desktop starting while a host probes cannot fail because of the probe.
// DesktopNotRunning when free; Filesystem when the file cannot be used.
Result<void> require_desktop_running(const std::filesystem::path& state_path);

}  // namespace desktop_core
