// Readiness diagnostic lines. Every line starts with the bound target, so
// sorting the whole list groups a target's lines together.
#include "dispatch/readiness.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cloud/device_link.hpp"

namespace zarn::dispatch {

namespace {

// Explains, for each readable target, why it is or is not ready, stopping at the first stage that
// has an answer. A matching record gives a ready line; otherwise related routes each give a
// rejected line, and only without any are the sessions consulted. The reason helpers test the
// broadest mismatch first, so a line names one cause even when several apply.
std::string_view route_reason(const BoundTarget& target, bool live_shop, const LivePluginRoute& route) {
  if (!live_shop && route.profile_id != target.profile_id) return "browser_profile_mismatch";
  if (route.mall_id == target.mall_id && route.subject_id == target.subject_id) return "connection_not_eligible";
  return "shop_or_subject_mismatch";
}

// An empty subject or shop is tested first, since it would otherwise pass for a mismatch. Reaching
// the last reason means the session matches but no route was found for it.
std::string_view session_reason(const BoundTarget& target, const desktop_core::ConnectionSession& session) {
  if (session.subject_id.empty() || session.shop_id.empty()) return "temu_context_missing";
  if (session.shop_id != target.mall_id || session.subject_id != target.subject_id) return "shop_or_subject_mismatch";
  return "dispatch_port_unavailable";
}

}  // namespace

std::vector<std::string> build_readiness_routes(std::string_view install_id, std::span<const Json> targets,
                                                std::span<const LivePluginRoute> routes,
                                                std::span<const ReadinessRecord> records,
                                                const std::optional<std::vector<desktop_core::ConnectionSession>>& sessions) {
  std::vector<std::string> lines;
  for (const auto& raw : targets) {
    const auto target = read_bound_target(raw);
    if (!target) continue;
    const auto prefix =
        fmt::format("bound_profile={} subject={} shop={}", target->profile_id, target->subject_id, target->mall_id);
    const auto ready = std::ranges::find_if(records, [&](const ReadinessRecord& record) {
      return record.info.profile_id == target->profile_id && record.info.mall_id == target->mall_id &&
             record.info.subject_id == target->subject_id;
    });
    if (ready != records.end()) {
      lines.push_back(fmt::format("{} result=ready observed_profile={} connection={} capabilities={}", prefix,
                                  debug_optional(ready->route->profile_id), ready->route->connection_id,
                                  debug_list(ready->info.capabilities)));
      continue;
    }
    // For a target keyed by install and shop instead of a browser profile, a differing profile is
    // not the reason given, and sessions may match by shop alone.
    const bool live_shop = target->profile_id == cloud::live_shop_key(install_id, target->mall_id);
    std::vector<std::string> rejected;
    for (const auto& route : routes) {
      // Sharing either the shop or the profile makes a route relevant. A full match can still land
      // here if its record was dropped, and then reads connection_not_eligible.
      if (route.mall_id != target->mall_id && route.profile_id != target->profile_id) continue;
      rejected.push_back(fmt::format("reason={} observed_profile={} observed_subject={} observed_shop={} connection={}",
                                     route_reason(*target, live_shop, route), debug_optional(route.profile_id),
                                     route.subject_id, route.mall_id, route.connection_id));
    }
    if (!rejected.empty()) {
      std::ranges::sort(rejected);
      for (const auto& reason : rejected) lines.push_back(fmt::format("{} result=rejected {}", prefix, reason));
      continue;
    }
    if (!sessions) {
      lines.push_back(prefix + " result=no_matching_live_connection reason=plugin_session_status_unavailable");
      continue;
    }
    std::vector<std::string> reasons;
    for (const auto& session : *sessions) {
      const bool related = session.profile_id == target->profile_id || (live_shop && session.shop_id == target->mall_id);
      if (related) reasons.emplace_back(session_reason(*target, session));
    }
    std::ranges::sort(reasons);
    // Unique removes only neighbouring repeats, so the sort must come first. Three sessions with
    // two distinct reasons give one line with two.
    reasons.erase(std::ranges::unique(reasons).begin(), reasons.end());
    if (reasons.empty()) reasons.emplace_back("plugin_session_missing_or_expired");
    lines.push_back(fmt::format("{} result=no_matching_live_connection reason={}", prefix, fmt::join(reasons, ",")));
  }
  // Gives equal states equal lists whatever order the targets came in, which the change check in
  // the pass relies on.
  std::ranges::sort(lines);
  return lines;
}

}  // namespace zarn::dispatch
