// Connection sessions, local demonstration tasks and the local snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_core/error.hpp"
#include "desktop_core/json.hpp"
#include "desktop_core/sales.hpp"
#include "desktop_core/state.hpp"

namespace desktop_core {

struct ConnectionSession {
  std::string account_id;
  std::string account_label;
  std::string subject_id;
  std::string shop_id;
  bool desktop_dispatch = false;
  std::optional<std::string> profile_id;
  friend bool operator==(const ConnectionSession&, const ConnectionSession&) = default;
};

// Why a session did not read; callers that only need "did it read" ignore it.
struct SessionReadError {
  std::string reason;
};

// Reads an object (unknown keys refused) or an array of 4 to 6 values.
// Duplicate keys can only be seen in text: use session_from_text for that.
std::expected<ConnectionSession, SessionReadError> session_from_json(const json::Value& value);
// Parses the text (duplicate keys refused), then reads it as above.
std::expected<ConnectionSession, SessionReadError> session_from_text(std::string_view text);
// Field order; desktopDispatch only when true; profileId only when known.
json::Ordered session_to_json(const ConnectionSession& session);

// Any failure to read is StaleClaim.
Result<ConnectionSession> parse_connection_session(std::string_view text);

Result<std::vector<ConnectionSession>> list_connection_sessions(const StateStore& store);

// A subject is online when its last ping is at most this old.
inline constexpr std::int64_t subject_online_seconds = 75;
// The snapshot shows the newest local tasks only.
inline constexpr std::int64_t snapshot_task_limit = 50;

struct Subject {
  std::string id;
  std::string name;
  std::string shop_id;
  bool online = false;
};

struct LocalTask {
  std::int64_t id = 0;
  std::string subject_id;
  std::string shop_id;
  std::string status;
  std::int64_t attempt = 0;
  std::int64_t created_at = 0;
};

struct LocalSnapshot {
  std::vector<Subject> subjects;
  std::vector<LocalTask> tasks;
  std::vector<ConnectionSession> connections;
  std::vector<SalesTask> sales_tasks;
};

Result<std::int64_t> create_task(const StateStore& store, std::string_view subject_id);
Result<LocalSnapshot> read_local_snapshot(const StateStore& store);

json::Ordered local_task_to_json(const LocalTask& task);
json::Ordered snapshot_to_json(const LocalSnapshot& snapshot);

// Shared by the listing and the snapshot: sessions seen within
// connection_live_seconds of now.
Result<std::vector<ConnectionSession>> query_connection_sessions(sql::Connection& db, std::int64_t now);

}  // namespace desktop_core
