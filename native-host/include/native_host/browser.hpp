// Which browser started this host, and which managed profile it runs. The
// host walks up its own parents (stepping over itself and launcher shells)
// to the browser, reads its --user-data-dir= switch and maps that folder to
// a row of browser-profiles.sqlite3. Everything here only reads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_core/sqlite.hpp"
#include "platform/process.hpp"

namespace native_host {

struct ManagedBrowser {
  std::filesystem::path user_data_dir;  // the text after "--user-data-dir=", unchanged
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;  // Unix seconds
};

enum class BrowserResolutionFailure {
  ProcessInspectionFailed,
  ProcessUnavailable,
  ParentUnavailable,
  ParentPidReused,
  UnexpectedProcess,
  AncestryLimitReached,
  BrowserCommandLineUnavailable,
  BrowserUserDataDirMissing,
  BrowserUserDataDirEmpty,
};
// The reason text the log line carries, e.g. "parent_pid_reused".
std::string_view reason_text(BrowserResolutionFailure failure) noexcept;

struct ManagedProfile {
  std::string profile_id;
  std::string browser;
  friend bool operator==(const ManagedProfile&, const ManagedProfile&) = default;
};

enum class BrowserObservation { Observed, PidReused, NotObserved, Unknown };
// "observed", "pid_reused", "not_observed", "unknown".
std::string_view observation_text(BrowserObservation observation) noexcept;

// One process of the table, looked up alone; platform::process_info in
// production.
using ProcessLookup = std::function<platform::IoResult<std::optional<platform::ProcessInfo>>(std::uint32_t)>;

// Whether the walk steps over a process of this name (ASCII case folded).
bool is_stepped_over(std::string_view process_name) noexcept;

std::expected<ManagedBrowser, BrowserResolutionFailure> resolve_managed_browser();
std::expected<ManagedBrowser, BrowserResolutionFailure> resolve_managed_browser_from(std::uint32_t own_pid,
                                                                                     const ProcessLookup& lookup);

// Nothing on every failure: the folder must lie at exactly
// browser-profiles/<id>/<revision> (both positive) and the row must have an
// owner.
std::optional<ManagedProfile> find_managed_profile(const std::filesystem::path& state_path,
                                                   const std::filesystem::path& user_data_dir);
std::optional<ManagedProfile> query_managed_profile(desktop_core::sql::Connection& db, std::int64_t id,
                                                    std::int64_t revision);
// resolve_managed_browser, then find_managed_profile; any failure is nothing.
std::optional<ManagedProfile> resolve_managed_profile(const std::filesystem::path& state_path);

BrowserObservation observe_browser_at_exit(const ManagedBrowser& browser);
BrowserObservation observe_browser_at_exit(const ManagedBrowser& browser, const ProcessLookup& lookup);

}  // namespace native_host
