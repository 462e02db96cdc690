// Records that the task dispatch and the category query exchange with the
// cloud and with the extension.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "desktop_core/json.hpp"
#include "desktop_core/json_decode.hpp"

namespace model {

// A task as the cloud's task-claim reply hands it out.
struct ClaimedTask {
  std::string id;
  std::string attempt_id;
  std::string profile_id;
  std::uint8_t platform = 0;
  std::string mall_id;
  std::string subject_id;
  std::string action;
  std::string scope_json;  // kept as text; the dispatch pass parses it
  std::int64_t deadline = 0;
  std::int64_t lease_until = 0;
  friend bool operator==(const ClaimedTask&, const ClaimedTask&) = default;
};

// One live plug-in route of the readiness report.
struct PluginConnectionInfo {
  std::string profile_id;
  std::uint8_t platform = 0;
  std::string mall_id;
  std::string subject_id;
  std::string connection_id;
  std::vector<std::string> capabilities;
};

struct Shop {
  std::string subject_id;
  std::string mall_id;
  friend bool operator==(const Shop&, const Shop&) = default;
};

struct ShopList {
  std::uint8_t platform = 0;
  std::vector<Shop> mall_list;
  friend bool operator==(const ShopList&, const ShopList&) = default;
};

// The `query` argument of `query_temu_categories`.
struct CategoryQuery {
  std::string profile_id;
  std::string mall_id;
  std::uint64_t parent_cat_id = 0;
  friend bool operator==(const CategoryQuery&, const CategoryQuery&) = default;
};

// Readers take an object (unknown keys skipped, repeated ones refused when
// visible) or an array of the values in field order.
desktop_core::json::Decoded<ClaimedTask> read_claimed_task(const desktop_core::json::Value& value);
desktop_core::json::Decoded<Shop> read_shop(const desktop_core::json::Value& value);
// The `mallList` of a live plug-in connection: must be an array.
desktop_core::json::Decoded<std::vector<Shop>> read_shops(const desktop_core::json::Value& value);
desktop_core::json::Decoded<ShopList> read_shop_list(const desktop_core::json::Value& value);
desktop_core::json::Decoded<CategoryQuery> read_category_query(const desktop_core::json::Value& value);

// The `targets` of the readiness report: an array in list order.
desktop_core::json::Ordered to_json(std::span<const PluginConnectionInfo> connections);
desktop_core::json::Ordered to_json(const PluginConnectionInfo& connection);

// A point in time given as a JSON integer or as decimal text with an
// optional sign; anything else is "时间字段无效".
desktop_core::json::Decoded<std::int64_t> time_field_from_json(const desktop_core::json::Value& value);

inline constexpr std::string_view invalid_time_field = "时间字段无效";

}  // namespace model
