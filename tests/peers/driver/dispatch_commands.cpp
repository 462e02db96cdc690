// The desktop's dispatch operations and its questions to the extension.
//
// Records cross the command line as JSON:
//   port    {"connection","accountId","subjectId","shopId","capabilities":[..],"busy","desktop","profileId"?}
//   task    {"connection","taskId","attemptId","payload":"<JSON text>","deadline"}
//   action  {"action":"CHECK_TEMU_LOGIN"} / {"action":"GET_TEMU_SHOPS"} /
//           {"action":"GET_COMPLIANCE_FILTER_CONFIG","mallId":M} /
//           {"action":"GET_COMPLIANCE_CATEGORIES","mallId":M,"parentCatId":N}

#include <fmt/core.h>

#include "command.hpp"
#include "desktop_core/dispatch.hpp"
#include "desktop_core/plugin_query.hpp"
#include "desktop_core/session.hpp"

namespace driver {
namespace {

using desktop_core::json::Ordered;
using desktop_core::json::Value;

// The parser's own message is dropped in favour of the argument text, which shows at once which of
// several JSON arguments was bad.
Expected<Value> parse_arg(std::string_view text) {
  auto value = desktop_core::json::parse(text);
  if (!value) return std::unexpected("not JSON: " + std::string(text));
  return *value;
}

Expected<bool> to_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::unexpected("not true or false: " + std::string(text));
}

// Tells a missing key from a value of the wrong type: the first gives "missing `key`", the second
// turns the exception thrown by the conversion into "bad `key`". No exception from the lookup
// leaves the handler, so main can print it as an ordinary error.
template <class T>
Expected<T> field(const Value& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) return std::unexpected(fmt::format("missing `{}`", key));
  try {
    return object.at(key).get<T>();
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("bad `{}`: {}", key, error.what()));
  }
}

// Fields are read one by one and the first bad one ends the conversion, so the error names a
// single key. Unknown keys are ignored.
Expected<desktop_core::DispatchPort> port_from(const Value& json) {
  desktop_core::DispatchPort port;
  ZARN_TRY(connection, field<std::string>(json, "connection"));
  ZARN_TRY(account, field<std::string>(json, "accountId"));
  ZARN_TRY(subject, field<std::string>(json, "subjectId"));
  ZARN_TRY(shop, field<std::string>(json, "shopId"));
  ZARN_TRY(capabilities, field<std::vector<std::string>>(json, "capabilities"));
  ZARN_TRY(busy, field<bool>(json, "busy"));
  ZARN_TRY(desktop, field<bool>(json, "desktop"));
  // The values are matched to members by position, so a reordering of DispatchPort's members must
  // be repeated here. The profile starts empty and is filled in below.
  port = {connection, account, subject, shop, capabilities, busy, desktop, std::nullopt};
  // An absent profileId and a null one both mean no profile, while another type is an error. The
  // contains test must come first, since indexing a const object needs the key to exist.
  if (json.contains("profileId") && !json["profileId"].is_null()) {
    ZARN_TRY(profile, field<std::string>(json, "profileId"));
    port.profile_id = profile;
  }
  return port;
}

// Writes the same keys that port_from reads, so a port printed by list-ports or
// request-shop-context can be passed back to enqueue-dispatch unchanged. Without a profile the key
// is left out, which port_from accepts.
Ordered port_to_json(const desktop_core::DispatchPort& port) {
  Ordered out{{"connection", port.connection}, {"accountId", port.account_id},   {"subjectId", port.subject_id},
              {"shopId", port.shop_id},         {"capabilities", port.capabilities}, {"busy", port.busy},
              {"desktop", port.desktop}};
  if (port.profile_id) out["profileId"] = *port.profile_id;
  return out;
}

// The payload is a string that holds JSON text, not a nested object; it is passed on without being
// parsed here. The deadline must be a JSON number.
Expected<desktop_core::DispatchTask> task_from(const Value& json) {
  ZARN_TRY(connection, field<std::string>(json, "connection"));
  ZARN_TRY(task_id, field<std::string>(json, "taskId"));
  ZARN_TRY(attempt_id, field<std::string>(json, "attemptId"));
  ZARN_TRY(payload, field<std::string>(json, "payload"));
  ZARN_TRY(deadline, field<std::int64_t>(json, "deadline"));
  return desktop_core::DispatchTask{connection, task_id, attempt_id, payload, deadline};
}

// Reads three arguments without a check, so a command that uses it must register at least three,
// beginning with connection, task and attempt.
desktop_core::DispatchTaskKey key_from(Args args) { return {args[0], args[1], args[2]}; }

// The first two actions return before mallId is read, as they carry none. Any other name needs it
// first: {"action":"X"} alone fails with "missing `mallId`", and only with a mallId does it reach
// "unknown action X".
Expected<desktop_core::PluginQueryAction> action_from(const Value& json) {
  ZARN_TRY(action, field<std::string>(json, "action"));
  if (action == "CHECK_TEMU_LOGIN") return desktop_core::CheckTemuLogin{};
  if (action == "GET_TEMU_SHOPS") return desktop_core::GetTemuShops{};
  ZARN_TRY(mall, field<std::string>(json, "mallId"));
  if (action == "GET_COMPLIANCE_FILTER_CONFIG") return desktop_core::GetComplianceFilterConfig{mall};
  if (action == "GET_COMPLIANCE_CATEGORIES") {
    ZARN_TRY(parent, field<std::uint64_t>(json, "parentCatId"));
    return desktop_core::GetComplianceCategories{parent, mall};
  }
  return std::unexpected("unknown action " + action);
}

Ordered ok() { return Ordered{{"ok", true}}; }

// The session is parsed before the store is opened, so malformed input ends the command without
// touching the database. The other handlers that convert arguments keep this order too.
Outcome request_shop_context(Args args) {
  ZARN_TRY(json, parse_arg(args[0]));
  auto session = desktop_core::session_from_json(json);
  if (!session) return std::unexpected(session.error());
  ZARN_TRY(store, open_store());
  ZARN_TRY(port, desktop_core::request_shop_context(store, *session, args[1], args[2]));
  return port_to_json(port);
}

// The answered session in the desktop's writing form, or null.
Outcome read_shop_context(Args args) {
  ZARN_TRY(store, open_store());
  ZARN_TRY(session, desktop_core::read_shop_context_result(store, key_from(args)));
  // A JSON null is still a result and prints the line "null". Returning std::nullopt instead would
  // print nothing, and a waiting test would get no line to read.
  if (!session) return Ordered(nullptr);
  return desktop_core::session_to_json(*session);
}

Outcome list_ports(Args args) {
  ZARN_TRY(desktop, to_bool(args[1]));
  ZARN_TRY(store, open_store());
  ZARN_TRY(ports, desktop_core::list_dispatch_ports(store, args[0], desktop));
  Ordered out = Ordered::array();
  for (const auto& port : ports) out.push_back(port_to_json(port));
  return out;
}

// Both JSON arguments are fully converted before the store is opened. The account is a separate
// argument and is not compared here with the accountId inside the port.
Outcome enqueue_dispatch(Args args) {
  ZARN_TRY(port_json, parse_arg(args[0]));
  ZARN_TRY(task_json, parse_arg(args[1]));
  ZARN_TRY(port, port_from(port_json));
  ZARN_TRY(task, task_from(task_json));
  ZARN_TRY(store, open_store());
  ZARN_TRY_VOID(desktop_core::enqueue_dispatch_task(store, port, task, args[2]));
  return ok();
}

Outcome enqueue_plugin_task(Args args) {
  ZARN_TRY(deadline, to_int64(args[6]));
  ZARN_TRY(store, open_store());
  // Arguments 2 to 6 form the task; the profile, account and token around them go to the call
  // separately. The payload stays raw text, as in task_from.
  const desktop_core::DispatchTask task{args[2], args[3], args[4], args[5], deadline};
  ZARN_TRY_VOID(desktop_core::enqueue_plugin_dispatch_task(store, args[0], args[1], task, args[7]));
  return ok();
}

Outcome cancel(Args args) {
  // Rejects other words first, so the choice below can take everything but "mark" as delete. A
  // misspelled "marked" ends here and deletes nothing.
  if (args[3] != "mark" && args[3] != "delete") return std::unexpected("mark or delete, not " + args[3]);
  const auto form = args[3] == "mark" ? desktop_core::CancelForm::MarkCancelled : desktop_core::CancelForm::Delete;
  ZARN_TRY(store, open_store());
  ZARN_TRY_VOID(desktop_core::cancel_dispatch_task(store, key_from(args), form));
  return ok();
}

Outcome cancel_unfinished(Args) {
  ZARN_TRY(store, open_store());
  ZARN_TRY_VOID(desktop_core::cancel_unfinished_dispatch_tasks(store));
  return ok();
}

// All five arguments are plain strings, so the compiler cannot catch a swap; their order must
// match the usage text: connection, account, subject, mall, profile.
Outcome reroute(Args args) {
  ZARN_TRY(store, open_store());
  ZARN_TRY(moved, desktop_core::reroute_sync_overview(store, args[0], args[1], args[2], args[3], args[4]));
  return Ordered{{"changed", moved}};
}

Outcome scan_results(Args args) {
  ZARN_TRY(store, open_store());
  ZARN_TRY(results, desktop_core::scan_dispatch_results(store, args[0]));
  Ordered out = Ordered::array();
  for (const auto& row : results) {
    // The result is printed as a JSON string holding the stored text, not as parsed JSON. Once
    // decoded, that exact text can serve as OLD_TEXT for replace-result; a null here corresponds
    // to "-" there.
    out.push_back(Ordered{{"connection", row.connection},
                          {"taskId", row.task_id},
                          {"attemptId", row.attempt_id},
                          {"result", row.result ? Ordered(*row.result) : Ordered(nullptr)}});
  }
  return out;
}

// OLD is the result text as scanned, or "-" for none.
Outcome replace_result(Args args) {
  ZARN_TRY(result, parse_arg(args[4]));
  ZARN_TRY(store, open_store());
  // Rebuilds the row as it was scanned. The old result is passed as text and not parsed, because
  // parsing and writing it again could change its spacing; only the new result must be valid JSON.
  const desktop_core::DispatchResult scanned{args[0], args[1], args[2],
                                             args[3] == "-" ? std::nullopt : std::optional<std::string>(args[3])};
  ZARN_TRY_VOID(desktop_core::replace_dispatch_result(store, scanned, result));
  return ok();
}

Outcome work_pending(Args) {
  ZARN_TRY(store, open_store());
  ZARN_TRY(pending, desktop_core::dispatch_work_pending(store));
  return Ordered{{"pending", pending}};
}

Outcome has_task(Args args) {
  ZARN_TRY(store, open_store());
  ZARN_TRY(busy, desktop_core::connection_has_dispatch_task(store, args[0]));
  return Ordered{{"busy", busy}};
}

Outcome create_query(Args args) {
  ZARN_TRY(json, parse_arg(args[2]));
  // Checks the action before the store is opened, so an unknown or incomplete one creates no
  // query.
  ZARN_TRY(action, action_from(json));
  ZARN_TRY(store, open_store());
  ZARN_TRY_VOID(desktop_core::create_plugin_query(store, args[0], args[1], action));
  return ok();
}

// The reply, or null while unanswered.
Outcome read_query(Args args) {
  ZARN_TRY(store, open_store());
  ZARN_TRY(result, desktop_core::read_plugin_query_result(store, args[0], args[1]));
  if (!result) return Ordered(nullptr);
  // The reply arrives as a Value but an Outcome holds an Ordered, so it is converted by writing it
  // out and parsing the text again.
  auto ordered = desktop_core::json::parse_ordered(desktop_core::json::write(*result));
  if (!ordered) return std::unexpected(ordered.error());
  return *ordered;
}

Outcome delete_query(Args args) {
  ZARN_TRY(store, open_store());
  ZARN_TRY_VOID(desktop_core::delete_plugin_query(store, args[0], args[1]));
  return ok();
}

Outcome single_ports(Args) {
  ZARN_TRY(store, open_store());
  ZARN_TRY(ports, desktop_core::list_single_plugin_ports(store));
  Ordered out = Ordered::array();
  // Each pair becomes an object with named keys, so a test need not rely on the order within the
  // pair.
  for (const auto& [profile, connection] : ports) out.push_back(Ordered{{"profileId", profile}, {"connection", connection}});
  return out;
}

Outcome live_profiles(Args) {
  ZARN_TRY(store, open_store());
  ZARN_TRY(profiles, desktop_core::live_plugin_profiles(store));
  return Ordered(profiles);
}

Outcome clear_queries(Args) {
  ZARN_TRY(store, open_store());
  ZARN_TRY_VOID(desktop_core::clear_plugin_queries(store));
  return ok();
}

// Constructing this object at startup adds the commands to the registry. The two numbers are the
// least and most arguments; main checks them before the call, which is why handlers index args
// directly. Change them together with the handler and its usage text.
const Registrar dispatch_commands{
    {"request-shop-context", "SESSION_JSON TASK ATTEMPT", 3, 3, request_shop_context},
    {"read-shop-context", "CONNECTION TASK ATTEMPT", 3, 3, read_shop_context},
    {"list-ports", "ACCOUNT true|false", 2, 2, list_ports},
    {"enqueue-dispatch", "PORT_JSON TASK_JSON ACCOUNT", 3, 3, enqueue_dispatch},
    {"enqueue-plugin-task", "PROFILE ACCOUNT CONNECTION TASK ATTEMPT PAYLOAD_JSON DEADLINE TOKEN", 8, 8,
     enqueue_plugin_task},
    {"cancel", "CONNECTION TASK ATTEMPT mark|delete", 4, 4, cancel},
    {"cancel-unfinished", "", 0, 0, cancel_unfinished},
    {"reroute", "CONNECTION ACCOUNT SUBJECT MALL PROFILE", 5, 5, reroute},
    {"scan-results", "ACCOUNT", 1, 1, scan_results},
    {"replace-result", "CONNECTION TASK ATTEMPT OLD_TEXT|- NEW_JSON", 5, 5, replace_result},
    {"work-pending", "", 0, 0, work_pending},
    {"has-task", "CONNECTION", 1, 1, has_task},
    {"create-query", "PROFILE REQUEST ACTION_JSON", 3, 3, create_query},
    {"read-query", "PROFILE REQUEST", 2, 2, read_query},
    {"delete-query", "PROFILE REQUEST", 2, 2, delete_query},
    {"single-ports", "", 0, 0, single_ports},
    {"live-profiles", "", 0, 0, live_profiles},
    {"clear-queries", "", 0, 0, clear_queries},
};

}  // namespace
}  // namespace driver
