// The host's diagnostic log: the installed logger every thread writes to,
// the level tags and the text of each event. The event texts are gathered
// here so the log's wording is reviewed in one place.
#include "native_host/diagnostics.hpp"

#include <atomic>

#include <fmt/format.h>

#include "desktop_core/state.hpp"
#include "platform/stdio.hpp"

namespace native_host {
namespace {

// Lives until the process ends; records may come from any thread.
std::atomic<HostLogger*> installed_logger{nullptr};

// Used for plain flags and inside render_optional, so both spell a truth value alike.
std::string_view bool_text(bool value) noexcept { return value ? "true" : "false"; }

}  // namespace

// Debug and Trace have tags here although HostLogger::enabled lets neither through.
std::string_view level_tag(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  // Reached only by a value outside the enumeration, which is then tagged as information.
  return "INFO";
}

// Role and category are fixed here, so all lines written through this sink carry the same two.
HostDiagnosticSink::HostDiagnosticSink(std::filesystem::path logs_folder)
    : writer_(std::move(logs_folder), desktop_core::DiagnosticRole::NativeHost,
              desktop_core::DiagnosticCategory::PluginMessaging) {}

// A write reported as failed is announced on stderr and the next record tries again; an exception
// shuts the sink down. Neither reaches the caller, so logging cannot change the outcome of the
// code that logs.
void HostDiagnosticSink::write(LogLevel level, std::string_view message) noexcept {
  // Held for the whole write, because records from several threads share one writer and its state.
  std::lock_guard lock(mutex_);
  // Nothing here clears the flag again: after one exception, later records are dropped without a
  // word on stderr.
  if (poisoned_) return;
  try {
    if (!desktop_core::write_diagnostic_line(writer_, level_tag(level), message)) {
      platform::write_stderr(diagnostics_write_failed_text);
    }
  } catch (...) {
    // The writer may be half-way through a line: trust it no more.
    poisoned_ = true;
  }
}

// The target must equal the host's own exactly, so records under other names are dropped whatever
// their level.
bool HostLogger::enabled(LogLevel level, std::string_view target) noexcept {
  return target == host_log_target && (level == LogLevel::Error || level == LogLevel::Warn || level == LogLevel::Info);
}

// Filtering comes before the sink, so a dropped record neither takes the lock nor touches the
// writer.
void HostLogger::log(LogLevel level, std::string_view target, std::string_view message) noexcept {
  if (enabled(level, target)) sink_.write(level, message);
}

// The first caller wins. The logger is built before the exchange, so a second caller has to delete
// its own copy, and the installed one stays as it was.
bool install_host_logger(std::filesystem::path logs_folder) {
  auto* logger = new HostLogger(std::move(logs_folder));
  HostLogger* expected = nullptr;
  // The release half publishes the finished logger; it pairs with the acquire load in log_record,
  // so a thread that sees the pointer also sees the constructed object.
  if (installed_logger.compare_exchange_strong(expected, logger, std::memory_order_acq_rel)) return true;
  delete logger;
  return false;
}

// Meant to be called once: a second call finds a logger installed and prints the unavailable text,
// though the first logger goes on working. Failure is not returned, so the host runs on without a
// log.
void init_host_diagnostics() {
  auto state_path = desktop_core::state_database_path();
  // The path is tested first, since the folder "logs" is derived from the database's parent
  // folder.
  if (!state_path || !install_host_logger(state_path->parent_path() / "logs")) {
    platform::write_stderr(diagnostics_unavailable_text);
  }
}

// Records made before a logger is installed are dropped. The pointer can be used without a lock
// because an installed logger is not deleted or replaced.
void log_record(LogLevel level, std::string_view target, std::string_view message) noexcept {
  if (HostLogger* logger = installed_logger.load(std::memory_order_acquire)) logger->log(level, target, message);
}

namespace events {

// Keeps a missing number apart from zero: no value gives "None", zero gives "Some(0)".
std::string render_optional(std::optional<std::uint64_t> value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}
// Three outcomes: "Some(true)", "Some(false)" and "None" when the answer is not known.
std::string render_optional(std::optional<bool> value) {
  return value ? fmt::format("Some({})", bool_text(*value)) : std::string("None");
}

std::string host_started() { return "event=native_host_started protocol=1.0"; }
// The text goes in unquoted, as in the other events here, so a caller must pass a value without
// spaces or line breaks or the key=value form of the line is lost.
std::string host_rejected(std::string_view reason) { return fmt::format("event=native_host_rejected reason={}", reason); }
std::string host_exited(bool ok, std::uint64_t elapsed_ms) {
  return fmt::format("event=native_host_exited ok={} elapsed_ms={}", bool_text(ok), elapsed_ms);
}
// Logs the kind of the I/O error and not its full text.
std::string registration_rejected(platform::IoKind kind) {
  return fmt::format("event=native_host_rejected reason=registration_invalid_or_unreadable io_kind={}",
                     platform::io_kind_name(kind));
}
// The reason stays fixed and the varying cause goes into `detail`, so one search for the reason
// finds all of these lines.
std::string browser_process_unresolved(std::string_view detail) {
  return fmt::format("event=native_host_rejected reason=managed_browser_process_unresolved detail={}", detail);
}
// The browser is already known at this point, which is why its pid can be given, unlike in
// browser_process_unresolved.
std::string browser_profile_unresolved(std::uint32_t browser_pid) {
  return fmt::format("event=native_host_rejected reason=managed_browser_profile_unresolved browser_pid={}",
                     browser_pid);
}
std::string browser_resolved(std::uint32_t browser_pid) {
  return fmt::format("event=native_browser_resolved browser_pid={}", browser_pid);
}
std::string port_opened() { return "event=native_port_opened"; }
std::string port_rejected(std::string_view reason) { return fmt::format("event=native_port_rejected reason={}", reason); }
std::string port_cleanup_failed(std::string_view reason) {
  return fmt::format("event=native_port_cleanup_failed reason={}", reason);
}
std::string browser_observed_at_exit(std::uint32_t browser_pid, std::string_view observation) {
  return fmt::format("event=native_browser_observed_at_exit browser_pid={} browser_process={}", browser_pid,
                     observation);
}
std::string port_closed(bool ok) { return fmt::format("event=native_port_closed ok={}", bool_text(ok)); }
std::string port_reopened() { return "event=native_port_reopened reason=port_registration_expired"; }
std::string port_poll_failed(std::string_view reason) {
  return fmt::format("event=native_port_poll_failed reason={}", reason);
}
std::string port_invalidated() { return "event=native_port_invalidated reason=managed_browser_profile_unresolved"; }
// Same event and reason as port_invalidated, with the request and action added for the case where
// a question was at hand.
std::string port_invalidated_query(std::string_view request_id, std::string_view action) {
  return fmt::format(
      "event=native_port_invalidated reason=managed_browser_profile_unresolved request_id={} action={}", request_id,
      action);
}
std::string query_sent(std::string_view request_id, std::string_view action) {
  return fmt::format("event=native_query_sent direction=desktop_to_plugin request_id={} action={}", request_id,
                     action);
}
// Shares the event name with query_sent and compliance_sent, so one search finds all sent
// questions; the action is fixed because the extra ids belong to it.
std::string overview_sent(std::string_view request_id, std::string_view subject_id, std::string_view mall_id) {
  return fmt::format(
      "event=native_query_sent direction=desktop_to_plugin request_id={} action=SYNC_OVERVIEW subject_id={} "
      "mall_id={}",
      request_id, subject_id, mall_id);
}
// For the token and the snapshot, only their presence is logged, not their content. Counts of 4
// and nothing read "template_count=Some(4) spu_count=None".
std::string compliance_sent(std::string_view request_id, std::string_view subject_id, std::string_view mall_id,
                            std::optional<std::uint64_t> template_count, std::optional<std::uint64_t> spu_count,
                            bool has_condition_snapshot, bool has_toolbox_token) {
  return fmt::format(
      "event=native_query_sent direction=desktop_to_plugin request_id={} action=UPLOAD_COMPLIANCE subject_id={} "
      "mall_id={} template_count={} spu_count={} has_condition_snapshot={} has_toolbox_token={}",
      request_id, subject_id, mall_id, render_optional(template_count), render_optional(spu_count),
      bool_text(has_condition_snapshot), bool_text(has_toolbox_token));
}
std::string query_send_failed(std::string_view request_id, std::string_view action, platform::IoKind kind) {
  return fmt::format("event=native_query_send_failed request_id={} action={} io_kind={}", request_id, action,
                     platform::io_kind_name(kind));
}
// The request id ties this line to the later prefill_reply or prefill_timeout line.
std::string prefill_sent(std::string_view request_id) {
  return fmt::format("event=native_prefill_sent direction=desktop_to_plugin action=PREFILL_TEMU_LOGIN request_id={}",
                     request_id);
}
std::string prefill_timeout(std::string_view request_id) {
  return fmt::format("event=native_prefill_timeout request_id={}", request_id);
}
// `ok` and `logged_in` are separate: a reply can succeed and still report "logged_in=Some(false)".
std::string reply_received(std::string_view request_id, bool ok, std::string_view code,
                           std::optional<bool> logged_in) {
  return fmt::format(
      "event=native_reply_received direction=plugin_to_desktop request_id={} ok={} code={} logged_in={}", request_id,
      bool_text(ok), code, render_optional(logged_in));
}
// "submitted_count=None" means no count was given, which differs from "Some(0)".
std::string task_reply(std::string_view action, std::string_view request_id, bool ok, std::string_view code,
                       std::optional<std::uint64_t> submitted_count) {
  return fmt::format(
      "event=native_task_reply direction=plugin_to_desktop action={} request_id={} ok={} code={} submitted_count={}",
      action, request_id, bool_text(ok), code, render_optional(submitted_count));
}
// Reports `filled` where the other reply lines have `ok`, and takes no action argument because
// there is just one.
std::string prefill_reply(std::string_view request_id, bool filled, std::string_view code) {
  return fmt::format(
      "event=native_prefill_reply direction=plugin_to_desktop action=PREFILL_TEMU_LOGIN request_id={} filled={} "
      "code={}",
      request_id, bool_text(filled), code);
}
// Carries no request id, since text that does not parse has none to read.
std::string reply_rejected_invalid_json() { return "event=native_reply_rejected reason=invalid_json"; }
std::string reply_rejected(std::string_view request_id, std::string_view reason) {
  return fmt::format("event=native_reply_rejected request_id={} reason={}", request_id, reason);
}
std::string task_receipt_failed(std::string_view reason) {
  return fmt::format("event=native_task_receipt_failed reason={}", reason);
}
// The end of input has its own event without an I/O kind, which keeps an ordinary close apart from
// the read error in port_input_failed.
std::string port_input_closed() { return "event=native_port_input_closed reason=stdio_eof"; }
std::string port_input_failed(platform::IoKind kind) {
  return fmt::format("event=native_port_input_failed io_kind={}", platform::io_kind_name(kind));
}
std::string port_worker_failed() { return "event=native_port_worker_failed reason=worker_panic"; }

}  // namespace events
}  // namespace native_host
