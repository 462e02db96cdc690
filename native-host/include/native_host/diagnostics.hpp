// The host's log: one-line events of target `temu_native_host` written into
// the plugin-messaging files of the shared diagnostic folder. Only processes
// that install the logger write anything; everything logged without one is
// discarded, so a host serving a built-in origin leaves no trace on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_core/diagnostic_file.hpp"
#include "platform/io_error.hpp"

namespace native_host {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

inline constexpr std::string_view host_log_target = "temu_native_host";
inline constexpr std::string_view diagnostics_unavailable_text = "Native Host diagnostics unavailable\n";
inline constexpr std::string_view diagnostics_write_failed_text = "Native Host diagnostics write failed\n";

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_tag(LogLevel level) noexcept;

// The sink: one plugin-messaging writer behind a mutex. A failed write
// reports itself on stderr and later records are still tried; once a holder
// of the mutex failed unexpectedly, every later record is dropped.
class HostDiagnosticSink {
 public:
  explicit HostDiagnosticSink(std::filesystem::path logs_folder);
  void write(LogLevel level, std::string_view message) noexcept;

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  desktop_core::DiagnosticWriter writer_;
};

// The filter in front of the sink: target `temu_native_host` at Info and
// above; other targets and Debug/Trace records are dropped.
class HostLogger {
 public:
  explicit HostLogger(std::filesystem::path logs_folder) : sink_(std::move(logs_folder)) {}
  static bool enabled(LogLevel level, std::string_view target) noexcept;
  void log(LogLevel level, std::string_view target, std::string_view message) noexcept;

 private:
  HostDiagnosticSink sink_;
};

// Installs the process-wide logger for the logs folder beside state.sqlite3.
// Without a data folder, or when a logger is installed already, one line
// goes to stderr and the process carries on without (another) logger.
void init_host_diagnostics();
// The same for a given logs folder; false when a logger was installed already.
bool install_host_logger(std::filesystem::path logs_folder);

// Hands a record to the process-wide logger, if any.
void log_record(LogLevel level, std::string_view target, std::string_view message) noexcept;
inline void host_log(LogLevel level, std::string_view message) noexcept {
  log_record(level, host_log_target, message);
}

// The event lines. Values are rendered as the events expect: booleans as
// true/false, numbers in decimal; the session's lines get their prefix from
// the session itself.
namespace events {

std::string host_started();
// missing_extension_origin, extension_origin_mismatch,
// registration_file_missing, or a local-state reason.
std::string host_rejected(std::string_view reason);
std::string host_exited(bool ok, std::uint64_t elapsed_ms);
std::string registration_rejected(platform::IoKind kind);
std::string browser_process_unresolved(std::string_view detail);
std::string browser_profile_unresolved(std::uint32_t browser_pid);

std::string browser_resolved(std::uint32_t browser_pid);
std::string port_opened();
std::string port_rejected(std::string_view reason);
std::string port_cleanup_failed(std::string_view reason);
std::string browser_observed_at_exit(std::uint32_t browser_pid, std::string_view observation);
std::string port_closed(bool ok);
std::string port_reopened();
std::string port_poll_failed(std::string_view reason);
std::string port_invalidated();
std::string port_invalidated_query(std::string_view request_id, std::string_view action);
std::string query_sent(std::string_view request_id, std::string_view action);
std::string overview_sent(std::string_view request_id, std::string_view subject_id, std::string_view mall_id);
std::string compliance_sent(std::string_view request_id, std::string_view subject_id, std::string_view mall_id,
                            std::optional<std::uint64_t> template_count, std::optional<std::uint64_t> spu_count,
                            bool has_condition_snapshot, bool has_toolbox_token);
std::string query_send_failed(std::string_view request_id, std::string_view action, platform::IoKind kind);
std::string prefill_sent(std::string_view request_id);
std::string prefill_timeout(std::string_view request_id);
std::string reply_received(std::string_view request_id, bool ok, std::string_view code,
                           std::optional<bool> logged_in);
std::string task_reply(std::string_view action, std::string_view request_id, bool ok, std::string_view code,
                       std::optional<std::uint64_t> submitted_count);
std::string prefill_reply(std::string_view request_id, bool filled, std::string_view code);
std::string reply_rejected_invalid_json();
std::string reply_rejected(std::string_view request_id, std::string_view reason);
std::string task_receipt_failed(std::string_view reason);
std::string port_input_closed();
std::string port_input_failed(platform::IoKind kind);
std::string port_worker_failed();

// "Some(12)" / "None", "Some(true)" / "None".
std::string render_optional(std::optional<std::uint64_t> value);
std::string render_optional(std::optional<bool> value);

}  // namespace events
}  // namespace native_host
