// The readiness diagnostics: for every bound shop, whether a route was
// reported and, if not, what the live routes and sessions show instead.
// Nothing is decided from these lines; the pass logs them when they change.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_core/session.hpp"
#include "dispatch/routes.hpp"
#include "model/task_records.hpp"

namespace zarn::dispatch {

struct ReadinessRecord {
  const LivePluginRoute* route = nullptr;
  model::PluginConnectionInfo info;
};

// Sorted lines; `sessions` is none when they could not be listed.
std::vector<std::string> build_readiness_routes(std::string_view install_id, std::span<const Json> targets,
                                                std::span<const LivePluginRoute> routes,
                                                std::span<const ReadinessRecord> records,
                                                const std::optional<std::vector<desktop_core::ConnectionSession>>& sessions);

}  // namespace zarn::dispatch
