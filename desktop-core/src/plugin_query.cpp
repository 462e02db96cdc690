// The desktop's side of the plug-in query port: questions are queued for the
// single live port of a profile, read back once answered, and purged with
// the ports that stopped being live. The host's side is in plugin_port.cpp.
#include "desktop_core/plugin_query.hpp"

#include "desktop_core/text.hpp"
#include "desktop_core/try.hpp"
#include "row_statements.hpp"

namespace desktop_core {
namespace {

using rows::execute;
using rows::prepare_bound;

// Inherits the call operator of each lambda given to it, so std::visit picks the one whose
// parameter matches the held alternative. An action type added without a lambda of its own stops
// the build at each visit in this file, instead of falling through silently.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The limit counts bytes, not characters, and an id of exactly plugin_query_max_id_bytes still
// passes.
bool valid_id(std::string_view id) noexcept {
  return id.size() <= plugin_query_max_id_bytes && !text::is_blank(id);
}

// Lists the profiles that have exactly one live port, each with that port's connection. HAVING
// COUNT(*)=1 leaves groups of one row, so MIN(connection) merely names that row's connection. A
// profile with two live ports is left out, not settled in favour of one. Both ends of the window
// count as live, while a last_seen later than now does not.
Result<std::vector<std::pair<std::string, std::string>>> single_ports(sql::Connection& db, std::int64_t now) {
  ZARN_TRY(statement, prepare_bound(db,
                                    "SELECT profile_id, MIN(connection) FROM desktop_plugin_query_port "
                                    "WHERE last_seen BETWEEN :live_since AND :now GROUP BY profile_id "
                                    "HAVING COUNT(*)=1",
                                    {{":live_since", now - plugin_port_live_seconds}, {":now", now}}));
  std::vector<std::pair<std::string, std::string>> ports;
  for (;;) {
    ZARN_TRY(row, (statement.next_row<std::string, std::string>()));
    // Running out of rows is the normal end, so no single port at all gives an empty list and not
    // an error.
    if (!row) return ports;
    ports.emplace_back(std::move(std::get<0>(*row)), std::move(std::get<1>(*row)));
  }
}

}  // namespace

std::string_view plugin_query_action_text(const PluginQueryAction& action) noexcept {
  // Each lambda returns a view of a string literal, so the result stays valid after the action is
  // gone.
  return std::visit(Overloaded{
                        [](const CheckTemuLogin&) { return std::string_view("CHECK_TEMU_LOGIN"); },
                        [](const GetTemuShops&) { return std::string_view("GET_TEMU_SHOPS"); },
                        [](const GetComplianceFilterConfig&) { return std::string_view("GET_COMPLIANCE_FILTER_CONFIG"); },
                        [](const GetComplianceCategories&) { return std::string_view("GET_COMPLIANCE_CATEGORIES"); },
                    },
                    action);
}

// Builds the message that create_plugin_query stores as the question's payload. The request id is
// written inside it as well as in the row's own column.
json::Value plugin_query_payload(std::string_view request_id, const PluginQueryAction& action) {
  json::Value payload = {{"type", "query_request"},
                         {"requestId", request_id},
                         {"action", plugin_query_action_text(action)}};
  // The two actions without parameters leave "data" out altogether; it is not written as null or
  // as an empty object.
  std::visit(Overloaded{
                 [](const CheckTemuLogin&) {},
                 [](const GetTemuShops&) {},
                 [&](const GetComplianceFilterConfig& config) { payload["data"] = {{"mallId", config.mall_id}}; },
                 [&](const GetComplianceCategories& categories) {
                   payload["data"] = {{"mallId", categories.mall_id}, {"parentCatId", categories.parent_cat_id}};
                 },
             },
             action);
  return payload;
}

// Begins no transaction of its own: create_plugin_query calls it inside one, so that a later
// refusal undoes these deletes. The port condition is the exact opposite of the liveness window.
// With a window of 30 seconds and now at 1000, ports seen at 970 and 1000 stay, and those seen at
// 969 or 1001 go.
Result<void> purge_plugin_queue(sql::Connection& db, std::int64_t now) {
  ZARN_TRY_VOID(execute(db, "DELETE FROM desktop_plugin_query_port WHERE last_seen<:live_since OR last_seen>:now",
                        {{":live_since", now - plugin_port_live_seconds}, {":now", now}}));
  // A question expiring exactly now is deleted, which agrees with the reader's demand for
  // expires_at>:now.
  ZARN_TRY_VOID(execute(db, "DELETE FROM desktop_plugin_query WHERE expires_at<=:now", {{":now", now}}));
  return {};
}

// Counts every port of the profile without looking at last_seen, so the caller must purge first or
// dead ports are counted too. Aggregates without GROUP BY yield one row even when nothing matches:
// no port gives a NULL connection and a count of 0, hence the optional column.
Result<ProfilePortLookup> find_profile_port(sql::Connection& db, std::string_view profile_id) {
  ZARN_TRY(row, (rows::select_row<std::optional<std::string>, std::int64_t>(
                    db, "SELECT MIN(connection), COUNT(*) FROM desktop_plugin_query_port WHERE profile_id=:profile",
                    {{":profile", profile_id}})));
  if (!row) return ProfilePortLookup{};
  auto& [connection, count] = *row;
  return ProfilePortLookup{std::move(connection), count};
}

Result<void> create_plugin_query(const StateStore& store, std::string_view profile_id, std::string_view request_id,
                                 const PluginQueryAction& action) {
  // Unusable ids are refused before the clock is read or the database is opened.
  if (!valid_id(profile_id) || !valid_id(request_id)) return std::unexpected(ErrorCode::PluginQueryStale);
  ZARN_TRY(opened, rows::now_then_connect(store.path));
  auto& [now, db] = opened;
  // The purge, the count and the insert in one transaction, so no port can
  // appear or vanish between them; any failure rolls the purge back too.
  ZARN_TRY(transaction, sql::Transaction::begin(db, sql::Transaction::Kind::Immediate));
  // Has to come before the lookup below, which relies on only live ports being left.
  ZARN_TRY_VOID(purge_plugin_queue(db, now));
  ZARN_TRY(port, find_profile_port(db, profile_id));
  // With two or more ports the connection found is just the smallest one, so it must not be used.
  // A count of 0 falls to the next check as offline, and a count of 1 goes on to the insert.
  if (port.count >= 2) return std::unexpected(ErrorCode::PluginQueryAmbiguous);
  if (!port.connection) return std::unexpected(ErrorCode::PluginQueryOffline);
  // OR IGNORE turns a clash with an existing unique key into zero inserted rows instead of a
  // database error. The count check after it then reports the clash as PluginQueryStale.
  ZARN_TRY(inserted, execute(db,
                             "INSERT OR IGNORE INTO desktop_plugin_query(request_id,connection,expires_at,payload) "
                             "VALUES(:request,:connection,:expires,:payload)",
                             {{":request", request_id},
                              {":connection", *port.connection},
                              {":expires", now + plugin_query_lifetime_seconds},
                              {":payload", json::write(plugin_query_payload(request_id, action))}}));
  if (inserted != 1) return std::unexpected(ErrorCode::PluginQueryStale);
  return transaction.commit();
}

// Has three outcomes: PluginQueryStale when the question cannot be read, an empty optional while
// it waits for its answer, and the parsed JSON once the answer is there.
Result<std::optional<json::Value>> read_plugin_query_result(const StateStore& store, std::string_view profile_id,
                                                            std::string_view request_id) {
  ZARN_TRY(opened, rows::now_then_connect(store.path));
  auto& [now, db] = opened;
  // The join demands that the question's port belongs to this profile and is live at this moment.
  // A stored answer therefore becomes unreadable once its port falls silent, even before the
  // question expires.
  ZARN_TRY(row, rows::select_row<std::optional<std::string>>(
                    db,
                    "SELECT q.result FROM desktop_plugin_query q "
                    "JOIN desktop_plugin_query_port p ON q.connection=p.connection "
                    "WHERE q.request_id=:request AND p.profile_id=:profile AND q.expires_at>:now "
                    "AND p.last_seen BETWEEN :live_since AND :now",
                    {{":request", request_id},
                     {":profile", profile_id},
                     {":now", now},
                     {":live_since", now - plugin_port_live_seconds}}));
  if (!row) return std::unexpected(ErrorCode::PluginQueryStale);
  const auto& [result] = *row;
  // The row exists but its result column is still NULL: the question is open, and the caller may
  // ask again.
  if (!result) return std::optional<json::Value>{};
  auto value = json::parse(*result);
  if (!value) return std::unexpected(ErrorCode::PluginQueryStale);
  return std::optional<json::Value>(std::move(*value));
}

// Reads no clock and checks no liveness, so a question can be withdrawn after its port went quiet,
// as long as the port's row remains. The subquery keeps one profile from deleting another's
// question. Deleting nothing also counts as success.
Result<void> delete_plugin_query(const StateStore& store, std::string_view profile_id, std::string_view request_id) {
  ZARN_TRY(db, connect_state_database(store.path));
  ZARN_TRY_VOID(execute(db,
                        "DELETE FROM desktop_plugin_query WHERE request_id=:request AND connection IN ( "
                        "SELECT connection FROM desktop_plugin_query_port WHERE profile_id=:profile )",
                        {{":request", request_id}, {":profile", profile_id}}));
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> list_single_plugin_ports(const StateStore& store) {
  ZARN_TRY(opened, rows::now_then_connect(store.path));
  return single_ports(opened.db, opened.now);
}

// Inherits the single-port rule from list_single_plugin_ports: a profile with two live ports is
// missing from the set, just like one with none.
Result<std::set<std::string>> live_plugin_profiles(const StateStore& store) {
  ZARN_TRY(ports, list_single_plugin_ports(store));
  std::set<std::string> profiles;
  for (auto& [profile, connection] : ports) profiles.insert(std::move(profile));
  return profiles;
}

// Removes the questions of all profiles, answered or not, and leaves the port rows in place.
Result<void> clear_plugin_queries(const StateStore& store) {
  ZARN_TRY(db, connect_state_database(store.path));
  ZARN_TRY_VOID(execute(db, "DELETE FROM desktop_plugin_query"));
  return {};
}

}  // namespace desktop_core
