// The dispatch tables: one unit of work at a time from the desktop program to
// one extension connection, through a host process, and its answer back.
//
// The desktop side queues, reroutes, scans, replaces and cancels task rows;
// the host side registers ports, hands rows out and stores progress and
// results. Neither side holds a row across calls: every change is a single
// statement whose conditions make a lost race come back as StaleClaim.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_core/error.hpp"
#include "desktop_core/json.hpp"
#include "desktop_core/plugin_query.hpp"
#include "desktop_core/session.hpp"
#include "desktop_core/sqlite.hpp"
#include "desktop_core/state.hpp"

namespace desktop_core {

inline constexpr std::string_view read_shop_context_action = "READ_SHOP_CONTEXT";
inline constexpr std::string_view sync_overview_action = "SYNC_OVERVIEW";
inline constexpr std::string_view upload_compliance_action = "UPLOAD_COMPLIANCE";

// Liveness windows, in seconds back from now (both ends inclusive); the
// plug-in query port's window is plugin_port_live_seconds.
inline constexpr std::int64_t connection_live_seconds = 90;
inline constexpr std::int64_t dispatch_progress_live_seconds = 25;
inline constexpr std::int64_t stalled_delivery_seconds = 60;
inline constexpr std::int64_t shop_context_request_seconds = 30;

// What the desktop queues. The account travels beside it as an argument.
struct DispatchTask {
  std::string connection;
  std::string task_id;
  std::string attempt_id;
  std::string payload;  // a JSON object
  std::int64_t deadline = 0;
};

// A connection that accepts desktop dispatch tasks, as listed.
struct DispatchPort {
  std::string connection;
  std::string account_id;
  std::string subject_id;
  std::string shop_id;
  std::vector<std::string> capabilities;  // the column split at every ","
  bool busy = false;                      // holds a task row, whatever its state
  bool desktop = false;                   // a desktop dispatch context
  std::optional<std::string> profile_id;
  friend bool operator==(const DispatchPort&, const DispatchPort&) = default;
};

struct DispatchTaskKey {
  std::string connection;
  std::string task_id;
  std::string attempt_id;
};

struct DispatchResult {
  std::string connection;
  std::string task_id;
  std::string attempt_id;
  std::optional<std::string> result;  // the column as read
  friend bool operator==(const DispatchResult&, const DispatchResult&) = default;
};

// Deletes rows whose deadline is not after now.
Result<void> purge_expired_dispatch_tasks(sql::Connection& db, std::int64_t now);

// ---- Desktop side ---------------------------------------------------------

// Queues a READ_SHOP_CONTEXT request for the one idle live port that matches
// the session; StaleClaim when there is none, it is busy, or there are two.
Result<DispatchPort> request_shop_context(const StateStore& store, const ConnectionSession& session,
                                          std::string_view task_id, std::string_view attempt_id);
// None while unanswered; StaleClaim once the request can no longer be answered.
Result<std::optional<ConnectionSession>> read_shop_context_result(const StateStore& store,
                                                                  const DispatchTaskKey& key);
Result<std::vector<DispatchPort>> list_dispatch_ports(const StateStore& store, std::string_view account_id,
                                                      bool desktop);
// Compare-and-set insert against the port as listed; the task's own
// connection field is not used.
Result<void> enqueue_dispatch_task(const StateStore& store, const DispatchPort& port, const DispatchTask& task,
                                   std::string_view account_id);
// Queues a cloud task for the profile's single live plug-in query port; the
// token is stored only protected, as `protectedToken`.
Result<void> enqueue_plugin_dispatch_task(const StateStore& store, std::string_view profile_id,
                                          std::string_view account_id, const DispatchTask& task,
                                          std::string_view token);

enum class CancelForm { MarkCancelled, Delete };
Result<void> cancel_dispatch_task(const StateStore& store, const DispatchTaskKey& key, CancelForm form);
Result<void> cancel_unfinished_dispatch_tasks(const StateStore& store);
// At start-up: cancels every row without a result but the cloud tasks already
// handed to the extension, which stay open.
Result<void> cancel_dispatch_tasks_at_start(const StateStore& store);

// Moves an open SYNC_OVERVIEW from a dead port to `connection`, or hands it
// out again on `connection` after a stall. True when a row changed.
Result<bool> reroute_sync_overview(const StateStore& store, std::string_view connection,
                                   std::string_view account_id, std::string_view subject_id,
                                   std::string_view mall_id, std::string_view profile_id);
Result<std::vector<DispatchResult>> scan_dispatch_results(const StateStore& store, std::string_view account_id);
// Compare-and-set on the result text as scanned.
Result<void> replace_dispatch_result(const StateStore& store, const DispatchResult& scanned,
                                     const json::Value& new_result);
Result<bool> dispatch_work_pending(const StateStore& store);
// Any row counts but a cloud task cancelled without a result, which goes.
Result<bool> connection_has_dispatch_task(const StateStore& store, std::string_view connection);

// ---- Host side ------------------------------------------------------------

// An empty list deletes the port; otherwise StaleClaim when no row was written.
Result<void> register_dispatch_port(const std::filesystem::path& state_path, std::string_view connection_id,
                                    std::span<const std::string> capabilities, bool desktop);
Result<void> store_shop_context_result(const std::filesystem::path& state_path, std::string_view connection_id,
                                       std::string_view task_id, std::string_view attempt_id,
                                       const ConnectionSession& session);
// No result: a sign of life. A result: the final result, stored once.
Result<void> store_dispatch_progress(const std::filesystem::path& state_path, std::string_view connection_id,
                                     std::string_view task_id, std::string_view attempt_id,
                                     const std::optional<std::string>& result);

struct DeliveredDispatch {
  std::string payload;
  bool cancelled = false;  // a cancellation to announce rather than a task
};
// Marks the connection's row handed out (or its cancellation announced) and
// returns it; none when there is nothing to send.
Result<std::optional<DeliveredDispatch>> mark_dispatch_delivered(const std::filesystem::path& state_path,
                                                                 std::string_view connection_id);

}  // namespace desktop_core
