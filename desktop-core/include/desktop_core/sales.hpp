// Daily sales tasks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_core/error.hpp"
#include "desktop_core/json.hpp"
#include "desktop_core/state.hpp"

namespace desktop_core {

struct SalesTask {
  std::int64_t id = 0;
  std::string account_id;
  std::string subject_id;
  std::string shop_id;
  std::string date;
  std::string status;
  std::optional<std::int64_t> units;
};

json::Ordered sales_task_to_json(const SalesTask& task);

Result<std::int64_t> create_sales_task(const StateStore& store, std::string_view account_id,
                                       std::string_view subject_id, std::string_view shop_id,
                                       std::string_view date);

Result<std::vector<SalesTask>> list_sales_tasks(sql::Connection& db, std::int64_t now);

// The date rules of a new sales task at the given time: the exact
// "%Y-%m-%d" form of a real day from 30 days ago up to yesterday, at UTC+8.
Result<void> check_sales_date(std::string_view date, std::int64_t now);

// The largest unit count a completion may store: integers beyond it do not
// survive the extension's JavaScript numbers.
inline constexpr std::int64_t sales_units_max = 9007199254740991;  // 2^53 - 1
// A date may lie this many days back at most (and one at least).
inline constexpr int sales_date_window_days = 30;
// How long a queued task may wait for its answer.
inline constexpr std::int64_t sales_task_lifetime_seconds = 600;
// The most tasks the list shows.
inline constexpr std::int64_t sales_list_limit = 50;

// The host's side. Binds the oldest pending, unexpired task of the shop that
// the connection's live session shows, unless the connection already holds a
// running one; none when there is nothing to bind.
Result<std::optional<SalesTask>> claim_sales_task(const std::filesystem::path& state_path,
                                                  std::string_view connection_id);
// Units given: "succeeded" with that count; none: "failed". StaleClaim unless
// exactly the running, unexpired task of this live connection was changed.
Result<void> complete_sales_task(const std::filesystem::path& state_path, std::string_view connection_id,
                                 std::int64_t task_id, std::optional<std::int64_t> units);

}  // namespace desktop_core
