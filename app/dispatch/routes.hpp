// Which browser profiles of the signed-in owner can take cloud tasks right
// now: the live plug-in query ports become live routes, one per shop the
// cloud bound to the profile, with the capabilities the extension offers.
// The shop list the extension last reported is kept per profile between
// passes, so a live extension is asked for it at most every 10 seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud.hpp"
#include "cloud/server_requests.hpp"
#include "model/task_records.hpp"
#include "profiles/browser_profiles.hpp"

namespace zarn::dispatch {

using cloud::Json;
using cloud::Result;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view sync_daily_sales = "SYNC_DAILY_SALES";
inline constexpr std::string_view sync_daily_sales_periods = "SYNC_DAILY_SALES_PERIODS";
inline constexpr std::string_view sync_daily_sales_amounts = "SYNC_DAILY_SALES_AMOUNTS";
inline constexpr std::string_view upload_compliance = "UPLOAD_COMPLIANCE";
inline constexpr std::string_view upload_photos = "UPLOAD_PHOTOS";

// The shop-list question's cycle, in whole seconds on the monotonic clock.
inline constexpr std::chrono::seconds shop_list_pending_timeout{30};
inline constexpr std::chrono::seconds shop_list_reask_after{10};
inline constexpr std::chrono::seconds shop_list_fresh_for{25};

bool is_known_capability(std::string_view capability) noexcept;
std::vector<std::string> known_capabilities(std::span<const std::string> capabilities);
bool is_page_check_code(std::string_view code) noexcept;
// The page-check codes among the string elements of an array, in order.
std::vector<std::string> collect_page_checks(const Json& checks);

struct ShopListEntry {
  std::string connection_id;
  std::vector<model::Shop> malls;
  std::optional<std::string> pending_request_id;
  Clock::time_point pending_since{};
  std::optional<Clock::time_point> last_answer_at;
};

struct ShopListCache {
  std::uint64_t generation = 0;
  std::map<std::string, ShopListEntry> entries;  // by profile id
};

struct LivePluginRoute {
  std::string connection_id;
  std::string account_id;
  std::string subject_id;
  std::string mall_id;
  std::vector<std::string> capabilities;
  std::optional<std::string> profile_id;
  bool busy = false;
  bool desktop_authorization = false;
};

// A bound target of the device data with the three texts and platform 1.
struct BoundTarget {
  std::string profile_id;
  std::string mall_id;
  std::string subject_id;
};
std::optional<BoundTarget> read_bound_target(const Json& target);

struct RouteInputs {
  std::filesystem::path state_path;
  std::string account_id;
  std::uint64_t generation = 0;
  const app::BrowserProfiles* profiles = nullptr;
  std::string owner_key;
};

Result<std::vector<LivePluginRoute>> collect_plugin_routes(ShopListCache& cache, const RouteInputs& inputs,
                                                           std::span<const Json> targets, Clock::time_point now);

std::string_view readiness_rejection_code(const Json& reply);

// `Some("x")` or `None`, as the log lines show an optional text.
std::string debug_optional(const std::optional<std::string>& text);
// `["a", "b"]`.
std::string debug_list(std::span<const std::string> items);

}  // namespace zarn::dispatch
