#include "desktop_core/plugin_query.hpp"

#include "desktop_core/text.hpp"
#include "row_statements.hpp"

namespace desktop_core {
namespace {

using rows::execute;
using rows::prepare_bound;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

bool valid_id(std::string_view id) noexcept {
  return id.size() <= plugin_query_max_id_bytes && !text::is_blank(id);
}

Result<std::vector<std::pair<std::string, std::string>>> single_ports(sql::Connection& db, std::int64_t now) {
  auto statement = prepare_bound(db,
                                 "SELECT profile_id, MIN(connection) FROM desktop_plugin_query_port "
                                 "WHERE last_seen BETWEEN ?1 AND ?2 GROUP BY profile_id HAVING COUNT(*)=1",
                                 now - plugin_port_live_seconds, now);
  if (!statement) return std::unexpected(statement.error());
  std::vector<std::pair<std::string, std::string>> ports;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return ports;
    auto profile = statement->column_text(0);
    if (!profile) return std::unexpected(profile.error());
    auto connection = statement->column_text(1);
    if (!connection) return std::unexpected(connection.error());
    ports.emplace_back(std::move(*profile), std::move(*connection));
  }
}

}  // namespace

std::string_view plugin_query_action_text(const PluginQueryAction& action) noexcept {
  return std::visit(Overloaded{
                        [](const CheckTemuLogin&) { return std::string_view("CHECK_TEMU_LOGIN"); },
                        [](const GetTemuShops&) { return std::string_view("GET_TEMU_SHOPS"); },
                        [](const GetComplianceFilterConfig&) { return std::string_view("GET_COMPLIANCE_FILTER_CONFIG"); },
                        [](const GetComplianceCategories&) { return std::string_view("GET_COMPLIANCE_CATEGORIES"); },
                    },
                    action);
}

json::Value plugin_query_payload(std::string_view request_id, const PluginQueryAction& action) {
  json::Value payload = {{"type", "query_request"},
                         {"requestId", request_id},
                         {"action", plugin_query_action_text(action)}};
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

Result<void> purge_plugin_queue(sql::Connection& db, std::int64_t now) {
  auto ports = execute(db, "DELETE FROM desktop_plugin_query_port WHERE last_seen<?1 OR last_seen>?2",
                       now - plugin_port_live_seconds, now);
  if (!ports) return std::unexpected(ports.error());
  auto queries = execute(db, "DELETE FROM desktop_plugin_query WHERE expires_at<=?1", now);
  if (!queries) return std::unexpected(queries.error());
  return {};
}

Result<ProfilePortLookup> find_profile_port(sql::Connection& db, std::string_view profile_id) {
  auto statement =
      prepare_bound(db, "SELECT MIN(connection), COUNT(*) FROM desktop_plugin_query_port WHERE profile_id=?1",
                    profile_id);
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return ProfilePortLookup{};
  auto connection = statement->column_optional_text(0);
  if (!connection) return std::unexpected(connection.error());
  auto count = statement->column_int64(1);
  if (!count) return std::unexpected(count.error());
  return ProfilePortLookup{std::move(*connection), *count};
}

Result<void> create_plugin_query(const StateStore& store, std::string_view profile_id, std::string_view request_id,
                                 const PluginQueryAction& action) {
  if (!valid_id(profile_id) || !valid_id(request_id)) return std::unexpected(ErrorCode::PluginQueryStale);
  auto now = current_unix_seconds();
  if (!now) return std::unexpected(now.error());
  auto db = connect_state_database(store.path);
  if (!db) return std::unexpected(db.error());
  // The purge, the count and the insert in one transaction, so no port can
  // appear or vanish between them; any failure rolls the purge back too.
  auto transaction = sql::Transaction::begin(*db, sql::Transaction::Kind::Immediate);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto purged = purge_plugin_queue(*db, *now); !purged) return std::unexpected(purged.error());
  auto port = find_profile_port(*db, profile_id);
  if (!port) return std::unexpected(port.error());
  if (port->count >= 2) return std::unexpected(ErrorCode::PluginQueryAmbiguous);
  if (!port->connection) return std::unexpected(ErrorCode::PluginQueryOffline);
  auto inserted = execute(*db,
                          "INSERT OR IGNORE INTO desktop_plugin_query(request_id,connection,expires_at,payload) "
                          "VALUES(?1,?2,?3,?4)",
                          request_id, *port->connection, *now + plugin_query_lifetime_seconds,
                          json::write(plugin_query_payload(request_id, action)));
  if (!inserted) return std::unexpected(inserted.error());
  if (*inserted != 1) return std::unexpected(ErrorCode::PluginQueryStale);
  return transaction->commit();
}

Result<std::optional<json::Value>> read_plugin_query_result(const StateStore& store, std::string_view profile_id,
                                                            std::string_view request_id) {
  auto now = current_unix_seconds();
  if (!now) return std::unexpected(now.error());
  auto db = connect_state_database(store.path);
  if (!db) return std::unexpected(db.error());
  auto statement = prepare_bound(*db,
                                 "SELECT q.result FROM desktop_plugin_query q "
                                 "JOIN desktop_plugin_query_port p ON q.connection=p.connection "
                                 "WHERE q.request_id=?1 AND p.profile_id=?2 AND q.expires_at>?3 "
                                 "AND p.last_seen BETWEEN ?4 AND ?3",
                                 request_id, profile_id, *now, *now - plugin_port_live_seconds);
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(ErrorCode::PluginQueryStale);
  auto result = statement->column_optional_text(0);
  if (!result) return std::unexpected(result.error());
  if (!*result) return std::optional<json::Value>{};
  auto value = json::parse(**result);
  if (!value) return std::unexpected(ErrorCode::PluginQueryStale);
  return std::optional<json::Value>(std::move(*value));
}

Result<void> delete_plugin_query(const StateStore& store, std::string_view profile_id, std::string_view request_id) {
  auto db = connect_state_database(store.path);
  if (!db) return std::unexpected(db.error());
  auto deleted = execute(*db,
                         "DELETE FROM desktop_plugin_query WHERE request_id=?1 AND connection IN ( "
                         "SELECT connection FROM desktop_plugin_query_port WHERE profile_id=?2 )",
                         request_id, profile_id);
  if (!deleted) return std::unexpected(deleted.error());
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> list_single_plugin_ports(const StateStore& store) {
  auto now = current_unix_seconds();
  if (!now) return std::unexpected(now.error());
  auto db = connect_state_database(store.path);
  if (!db) return std::unexpected(db.error());
  return single_ports(*db, *now);
}

Result<std::set<std::string>> live_plugin_profiles(const StateStore& store) {
  auto ports = list_single_plugin_ports(store);
  if (!ports) return std::unexpected(ports.error());
  std::set<std::string> profiles;
  for (auto& [profile, connection] : *ports) profiles.insert(std::move(profile));
  return profiles;
}

Result<void> clear_plugin_queries(const StateStore& store) {
  auto db = connect_state_database(store.path);
  if (!db) return std::unexpected(db.error());
  auto deleted = execute(*db, "DELETE FROM desktop_plugin_query");
  if (!deleted) return std::unexpected(deleted.error());
  return {};
}

}  // namespace desktop_core
