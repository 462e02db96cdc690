// The desktop dispatch family (version 4): what the extension reports about
// its readiness, probes, progress and results, each checked against the
// texts and codes the desktop knows before it reaches a row.
#include "native_host/v4.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "desktop_core/dispatch.hpp"
#include "desktop_core/state.hpp"
#include "desktop_core/text.hpp"
#include "native_host/host_reply.hpp"

namespace native_host {
namespace {

using desktop_core::json::Value;
namespace json = desktop_core::json;

constexpr std::array<std::string_view, 4> capability_names = {"READ_SHOP_CONTEXT", "SYNC_DAILY_SALES",
                                                              "UPLOAD_COMPLIANCE", "UPLOAD_PHOTOS"};
constexpr std::array<std::string_view, 6> page_check_codes = {"TEMU_NOT_LOGGED_IN",   "NO_CANDIDATE_TAB",
                                                              "SUBJECT_MISMATCH",     "SHOP_MISMATCH",
                                                              "PAGE_CONTEXT_TIMEOUT", "PAGE_CONTEXT_UNAVAILABLE"};
// Applied to the list's raw length before its names are read, so repeated names count towards it.
constexpr std::size_t max_capabilities = 4;
// Limits the entries read, not those kept: if the first four are unknown codes, a known fifth is
// still left out.
constexpr std::size_t page_checks_looked_at = 4;
constexpr std::size_t failure_reason_max_chars = 300;
// Up to this value a double holds each integer exactly; 2^53 + 1 would already round to 2^53.
constexpr std::int64_t max_exact_integer = 9'007'199'254'740'991;  // 2^53 - 1
constexpr std::string_view default_failure_reason = "插件执行失败";

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view text) {
  return std::ranges::find(names, text) != names.end();
}

// A missing key gives a null pointer, while a key set to JSON null gives a pointer to a null
// value; callers treat the two differently. The pointer aims into the object, so it must not
// outlive it.
const Value* member(const Value& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

struct TaskKey {
  std::string task_id;
  std::string attempt_id;
};

// Both ids must be strings, and one without the other counts as no key. Their content is not
// checked here.
std::optional<TaskKey> task_key(const Value& message) {
  auto task_id = string_member(message, "taskId");
  auto attempt_id = string_member(message, "attemptId");
  if (!task_id || !attempt_id) return std::nullopt;
  return TaskKey{std::move(*task_id), std::move(*attempt_id)};
}

bool is_exact_count(const Value& value) { return json::is_integer_in(value, 0, max_exact_integer); }

// Lenient on purpose of the reply's main content: a bad entry is dropped and the rest stay in
// order, so ["SHOP_MISMATCH", 7, "OTHER"] keeps just the first. A missing or non-array value gives
// an empty array.
Value page_checks(const Value* checks) {
  Value kept = Value::array();
  if (!checks || !checks->is_array()) return kept;
  const std::size_t looked_at = std::min(checks->size(), page_checks_looked_at);
  for (std::size_t i = 0; i < looked_at; ++i) {
    const Value& check = (*checks)[i];
    if (check.is_string() && one_of(page_check_codes, check.get_ref<const std::string&>())) kept.push_back(check);
  }
  return kept;
}

// Checks the shape by bytes, four digits, two and two with dashes at 4 and 7, and not the
// calendar: "2024-02-31" passes, "2024-2-31" is one byte short and fails.
bool is_business_date(const Value& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != 10) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? text[i] != '-' : (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

// Rebuilt rather than copied: only the known keys survive.
std::optional<Value> sales_summary(const Value& report) {
  if (!report.is_object()) return std::nullopt;
  const Value* date = member(report, "businessDate");
  if (!date || !is_business_date(*date)) return std::nullopt;
  Value summary = {{"businessDate", *date}};
  // A missing figure stays missing and a null stays null, so the stored text keeps that
  // difference. One figure of another kind, such as -1 or "12", rejects the whole summary.
  for (const std::string_view key : {"todaySales", "yesterdaySales"}) {
    const Value* sales = member(report, key);
    if (!sales) continue;
    if (!sales->is_null() && !is_exact_count(*sales)) return std::nullopt;
    summary[key] = *sales;
  }
  return summary;
}

std::optional<Value> stored_task_result(const Value& message) {
  const auto key = task_key(message);
  const auto status = string_member(message, "status");
  if (!key || !status || (*status != "SUCCEEDED" && *status != "FAILED")) return std::nullopt;
  const Value* units = member(message, "units");
  if (units && !units->is_null() && !is_exact_count(*units)) return std::nullopt;
  // The units key is written even when the message has none, as null, so a missing and a null
  // count are stored alike.
  Value result = {{"taskId", key->task_id},
                  {"attemptId", key->attempt_id},
                  {"status", *status},
                  {"units", units ? *units : Value(nullptr)},
                  {"failureReason", nullptr}};
  if (*status == "FAILED") {
    const auto reason = string_member(message, "failureReason");
    // A missing reason and one that is not a string both take the default text; an empty string is
    // kept as it is. The limit is applied after that choice.
    result["failureReason"] =
        desktop_core::text::scalar_prefix(reason.value_or(std::string(default_failure_reason)), failure_reason_max_chars);
    // The key appears only when at least one known code was kept. A succeeded result ignores both
    // the reason and the checks.
    if (auto kept = page_checks(member(message, "pageChecks")); !kept.empty()) result["pageChecks"] = std::move(kept);
  }
  // Null counts as no report. A report that is present but malformed refuses the whole result
  // instead of being left out.
  if (const Value* report = member(message, "reportData"); report && !report->is_null()) {
    auto summary = sales_summary(*report);
    if (!summary) return std::nullopt;
    result["reportData"] = std::move(*summary);
  }
  return result;
}

// All or nothing, unlike the page checks: one unknown name refuses the list. An empty list is
// valid and differs from nullopt, which means refusal.
std::optional<std::vector<std::string>> capabilities(const Value& message) {
  const Value* list = member(message, "capabilities");
  if (!list || !list->is_array() || list->size() > max_capabilities) return std::nullopt;
  std::vector<std::string> names;
  for (const Value& entry : *list) {
    if (!entry.is_string() || !one_of(capability_names, entry.get_ref<const std::string&>())) return std::nullopt;
    names.push_back(entry.get<std::string>());
  }
  return names;
}

bool dispatch_ready(const std::filesystem::path& state_path, std::string_view connection_id, const Value& message,
                    const DeliveryHandle& delivery) {
  const auto names = capabilities(message);
  if (!names) return false;
  const Value* authorization = member(message, "authorization");
  // A missing value or any other text gives false and does not refuse the message.
  const bool desktop = authorization && authorization->is_string() && authorization->get_ref<const std::string&>() == "desktop";
  // Registration comes first, so a refused one leaves the delivery flag as it was. An empty list
  // still registers, but does not start delivery.
  if (!desktop_core::register_dispatch_port(state_path, connection_id, *names, desktop)) return false;
  // Never set back: the delivery loop keeps polling once it has started.
  if (!names->empty()) delivery.dispatch_active->store(true);
  return true;
}

bool probe_result(const std::filesystem::path& state_path, std::string_view connection_id, const Value& message) {
  const auto key = task_key(message);
  const Value* context = member(message, "context");
  if (!key || !context) return false;
  const auto session = desktop_core::session_from_json(*context);
  if (!session) return false;
  return desktop_core::store_shop_context_result(state_path, connection_id, key->task_id, key->attempt_id, *session)
      .has_value();
}

bool task_progress(const std::filesystem::path& state_path, std::string_view connection_id, const Value& message) {
  const auto key = task_key(message);
  if (!key) return false;
  // The empty last argument marks progress without a result; task_result goes through the same
  // call with the result's text.
  return desktop_core::store_dispatch_progress(state_path, connection_id, key->task_id, key->attempt_id, std::nullopt)
      .has_value();
}

bool task_result(const std::filesystem::path& state_path, std::string_view connection_id, const Value& message) {
  const auto text = stored_task_result_text(message);
  if (!text) return false;
  const auto key = task_key(message);
  // Dereferenced below without a test: the text above exists only if this same message yielded a
  // key.
  return desktop_core::store_dispatch_progress(state_path, connection_id, key->task_id, key->attempt_id, *text)
      .has_value();
}

// The running check comes before the message is looked at, so nothing is stored while it fails.
// Each refusal, an unknown type included, ends as the same false.
bool carry_out(const std::filesystem::path& state_path, std::string_view connection_id, const Value& message,
               const DeliveryHandle& delivery) {
  if (!desktop_core::require_desktop_running(state_path)) return false;
  if (!message.is_object()) return false;
  const auto type = string_member(message, "type");
  if (!type) return false;
  if (*type == "dispatch_ready") return dispatch_ready(state_path, connection_id, message, delivery);
  if (*type == "probe_result") return probe_result(state_path, connection_id, message);
  if (*type == "task_progress") return task_progress(state_path, connection_id, message);
  if (*type == "task_result") return task_result(state_path, connection_id, message);
  return false;
}

}  // namespace

// The object test guards the member lookups that follow, and the text is built from the checked
// copy, so unknown keys in the message never reach it.
std::optional<std::string> stored_task_result_text(const Value& message) {
  if (!message.is_object()) return std::nullopt;
  auto result = stored_task_result(message);
  if (!result) return std::nullopt;
  return json::write(*result);
}

Value handle_dispatch_message(const std::filesystem::path& state_path, std::string_view connection_id,
                              const Value& message, const DeliveryHandle& delivery) {
  // The acknowledgement carries just the boolean, so the sender learns that a message was refused
  // but not which check refused it.
  return host_reply(4, "dispatch_ack", carry_out(state_path, connection_id, message, delivery));
}

}  // namespace native_host
