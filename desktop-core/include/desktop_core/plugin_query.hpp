// Questions from the desktop program to the extension, carried by the host's
// plug-in query ports: the desktop queues a question for the one live port of
// a browser profile, polls for the reply and deletes the question.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desktop_core/error.hpp"
#include "desktop_core/json.hpp"
#include "desktop_core/sqlite.hpp"
#include "desktop_core/state.hpp"

namespace desktop_core {

// A port is live while seen within this many seconds (both ends inclusive).
inline constexpr std::int64_t plugin_port_live_seconds = 15;
// A question lives this long after queueing.
inline constexpr std::int64_t plugin_query_lifetime_seconds = 35;
// Ids longer than this, empty or blank are refused.
inline constexpr std::size_t plugin_query_max_id_bytes = 128;

struct PluginQueryPort {
  std::string connection;
  std::string profile_id;
  std::int64_t last_seen = 0;
};

struct PluginQuery {
  std::string request_id;
  std::string connection;
  std::int64_t expires_at = 0;
  bool sent = false;
  std::string payload;
  std::optional<std::string> result;
};

struct CheckTemuLogin {};
struct GetTemuShops {};
struct GetComplianceFilterConfig {
  std::string mall_id;
};
struct GetComplianceCategories {
  std::uint64_t parent_cat_id = 0;
  std::string mall_id;
};
using PluginQueryAction = std::variant<CheckTemuLogin, GetTemuShops, GetComplianceFilterConfig, GetComplianceCategories>;

std::string_view plugin_query_action_text(const PluginQueryAction& action) noexcept;
// The payload the host sends: type, requestId, action and, for the two
// compliance questions only, data.
json::Value plugin_query_payload(std::string_view request_id, const PluginQueryAction& action);

Result<void> create_plugin_query(const StateStore& store, std::string_view profile_id, std::string_view request_id,
                                 const PluginQueryAction& action);
// None while unanswered.
Result<std::optional<json::Value>> read_plugin_query_result(const StateStore& store, std::string_view profile_id,
                                                            std::string_view request_id);
Result<void> delete_plugin_query(const StateStore& store, std::string_view profile_id, std::string_view request_id);
// (profile id, connection) of every profile with exactly one live port.
Result<std::vector<std::pair<std::string, std::string>>> list_single_plugin_ports(const StateStore& store);
Result<std::set<std::string>> live_plugin_profiles(const StateStore& store);
Result<void> clear_plugin_queries(const StateStore& store);

struct ProfilePortLookup {
  std::optional<std::string> connection;  // the smallest connection id
  std::int64_t count = 0;
};
Result<ProfilePortLookup> find_profile_port(sql::Connection& db, std::string_view profile_id);
// Deletes the ports that are not live (their questions go with them), then
// the expired questions.
Result<void> purge_plugin_queue(sql::Connection& db, std::int64_t now);

}  // namespace desktop_core
