// Live routes for the dispatch pass. The GET_TEMU_SHOPS cycle fails
// quietly everywhere: a question that cannot be created, read or deleted
// only withholds UPLOAD_COMPLIANCE, never a route. The cache is the worker
// thread's alone; the host answers the questions concurrently, which is why
// an answer is read by request id and deleted only once it was read or
// timed out.
#include "dispatch/routes.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "desktop_core/dispatch.hpp"
#include "desktop_core/plugin_query.hpp"
#include "desktop_core/try.hpp"
#include "desktop_core/uuid.hpp"
#include "profiles/browser_profiles.hpp"

namespace zarn::dispatch {

namespace {

// These five strings are the whole vocabulary that is_known_capability accepts. A capability
// constant added to the header stays filtered out by known_capabilities until it is listed here
// too.
constexpr std::array<std::string_view, 5> capability_names = {sync_daily_sales, sync_daily_sales_periods,
                                                               sync_daily_sales_amounts, upload_compliance,
                                                               upload_photos};
constexpr std::array<std::string_view, 4> page_check_codes = {"SHOP_MISMATCH", "TEMU_NOT_LOGGED_IN",
                                                              "PAGE_CONTEXT_TIMEOUT", "PAGE_CONTEXT_UNAVAILABLE"};

using desktop_core::json::find_path;
using desktop_core::json::is_integer_in;

// The malls of a GET_TEMU_SHOPS answer; empty for anything but a good one.
std::vector<model::Shop> malls_of_answer(const desktop_core::json::Value& answer) {
  // On a value that is not an object find gives end(), so a malformed answer takes the same empty
  // return as one whose ok is not true.
  const auto ok = answer.find("ok");
  const auto data = answer.find("data");
  if (ok == answer.end() || *ok != true || data == answer.end() || !data->is_object()) return {};
  const auto platform = data->find("platform");
  const auto list = data->find("mallList");
  if (platform == data->end() || !is_integer_in(*platform, 1, 1) || list == data->end()) return {};
  auto malls = model::read_shops(*list);
  return malls ? std::move(*malls) : std::vector<model::Shop>{};
}

// An unset time is never within the span, and the bound is exclusive: with a span of 10 seconds,
// an age of 9.9 seconds truncates to 9 and passes, while 10.0 does not.
bool within(std::optional<Clock::time_point> at, Clock::time_point now, std::chrono::seconds span) {
  return at && std::chrono::duration_cast<std::chrono::seconds>(now - *at) < span;
}

// Closes the open question on a failed read, an answer or a timeout. All three stamp
// last_answer_at, so even a failure starts the wait before the next question. While none of them
// applies, the entry keeps the malls of the previous answer.
void settle_pending_question(const desktop_core::StateStore& store, const std::string& profile_id,
                             ShopListEntry& entry, Clock::time_point now) {
  if (!entry.pending_request_id) return;
  auto answer = desktop_core::read_plugin_query_result(store, profile_id, *entry.pending_request_id);
  if (!answer) {
    entry.malls.clear();
    entry.last_answer_at = now;
  } else if (*answer) {
    entry.malls = malls_of_answer(**answer);
    entry.last_answer_at = now;
  } else if (now - entry.pending_since >= shop_list_pending_timeout) {
    entry.malls.clear();
    entry.last_answer_at = now;
  }
  // The stamp reaches pending_since only when a branch above has just set it, because a question
  // is asked only once the previous stamp is at least 10 seconds old. An older stamp leaves the
  // question open.
  if (entry.last_answer_at && *entry.last_answer_at >= entry.pending_since) {
    (void)desktop_core::delete_plugin_query(store, profile_id, *entry.pending_request_id);
    // The id is dropped even if the delete failed; otherwise ask_for_shop_list would go on
    // refusing to ask for this profile.
    entry.pending_request_id.reset();
  }
}

void ask_for_shop_list(const desktop_core::StateStore& store, const std::string& profile_id, ShopListEntry& entry,
                       Clock::time_point now) {
  // One question is open per entry at a time. Answered at 0 s and asked again at 10 s, a silent
  // extension times out at 40 s and is asked next at 50 s at the earliest.
  if (entry.pending_request_id || within(entry.last_answer_at, now, shop_list_reask_after)) return;
  auto request_id = desktop_core::new_uuid_v4_text();
  if (desktop_core::create_plugin_query(store, profile_id, request_id, desktop_core::GetTemuShops{})) {
    // Recorded only after the query was created, so a failed creation leaves neither an id nor a
    // stamp and the next pass simply tries again.
    entry.pending_request_id = std::move(request_id);
    entry.pending_since = now;
  }
}

}  // namespace

bool is_known_capability(std::string_view capability) noexcept {
  return std::ranges::find(capability_names, capability) != capability_names.end();
}

std::vector<std::string> known_capabilities(std::span<const std::string> capabilities) {
  std::vector<std::string> out;
  for (const auto& capability : capabilities)
    if (is_known_capability(capability)) out.push_back(capability);
  return out;
}

bool is_page_check_code(std::string_view code) noexcept {
  return std::ranges::find(page_check_codes, code) != page_check_codes.end();
}

std::vector<std::string> collect_page_checks(const Json& checks) {
  std::vector<std::string> out;
  if (!checks.is_array()) return out;
  // Duplicates are kept, while unknown codes and elements that are not strings drop out:
  // SHOP_MISMATCH, 5, OTHER gives just SHOP_MISMATCH.
  for (const auto& check : checks)
    if (check.is_string() && is_page_check_code(check.get_ref<const std::string&>()))
      out.push_back(check.get<std::string>());
  return out;
}

// One missing or mistyped field rejects the whole target, which collect_plugin_routes then skips
// without an error.
std::optional<BoundTarget> read_bound_target(const Json& target) {
  const Json* profile = find_path(target, {"profileId"});
  const Json* platform = find_path(target, {"platform"});
  const Json* mall = find_path(target, {"mallId"});
  const Json* subject = find_path(target, {"subjectId"});
  if (!profile || !platform || !mall || !subject || !profile->is_string() || !mall->is_string() ||
      !subject->is_string() || !is_integer_in(*platform, 1, 1))
    return std::nullopt;
  return BoundTarget{profile->get<std::string>(), mall->get<std::string>(), subject->get<std::string>()};
}

Result<std::vector<LivePluginRoute>> collect_plugin_routes(ShopListCache& cache, const RouteInputs& inputs,
                                                           std::span<const Json> targets, Clock::time_point now) {
  const desktop_core::StateStore store{inputs.state_path};
  auto ports = desktop_core::list_single_plugin_ports(store);
  if (!ports) return std::unexpected(desktop_core::message_text(ports.error()));
  // A new generation empties the cache, so neither malls nor open request ids carry over from the
  // previous one.
  if (cache.generation != inputs.generation) {
    cache.entries.clear();
    cache.generation = inputs.generation;
  }
  // An entry survives only while its profile is live on the same connection. After a reconnect
  // under another id the malls are gone, and UPLOAD_COMPLIANCE waits for a new answer.
  std::erase_if(cache.entries, [&](const auto& item) {
    return std::ranges::find(*ports, std::pair{item.first, item.second.connection_id}) == ports->end();
  });

  std::vector<LivePluginRoute> routes;
  for (const auto& [profile_id, connection] : *ports) {
    ZARN_TRY(exists, app::browser_profile_exists(*inputs.profiles, inputs.owner_key, profile_id));
    // The skip comes before try_emplace, so no question is put to a profile that does not exist
    // for this owner. A lookup that fails ends the whole collection with an error instead.
    if (!exists) continue;
    auto [slot, added] = cache.entries.try_emplace(profile_id);
    auto& entry = slot->second;
    if (added) entry.connection_id = connection;
    // Settling goes first so that an answer found in this pass already counts for the routes
    // below, and its stamp holds back the next question.
    settle_pending_question(store, profile_id, entry, now);
    ask_for_shop_list(store, profile_id, entry, now);
    // Busy is a property of the connection, so all routes built for this profile share the one
    // value.
    auto busy = desktop_core::connection_has_dispatch_task(store, connection);
    if (!busy) return std::unexpected(desktop_core::message_text(busy.error()));
    // Fresh for 25 seconds against a new question after 10 leaves about 15 seconds for the next
    // answer to arrive before the capability lapses. After a timeout the stamp is fresh, but the
    // malls are empty and nothing matches.
    const bool fresh = within(entry.last_answer_at, now, shop_list_fresh_for);
    for (const auto& raw : targets) {
      auto target = read_bound_target(raw);
      if (!target || target->profile_id != profile_id) continue;
      LivePluginRoute route{.connection_id = connection,
                            .account_id = inputs.account_id,
                            .subject_id = target->subject_id,
                            .mall_id = target->mall_id,
                            .capabilities = {std::string(sync_daily_sales), std::string(sync_daily_sales_periods),
                                             std::string(sync_daily_sales_amounts)},
                            .profile_id = profile_id,
                            .busy = *busy,
                            .desktop_authorization = true};
      if (fresh && std::ranges::find(entry.malls, model::Shop{target->subject_id, target->mall_id}) != entry.malls.end())
        route.capabilities.emplace_back(upload_compliance);
      routes.push_back(std::move(route));
    }
  }
  return routes;
}

std::string_view readiness_rejection_code(const Json& reply) {
  const Json* code = find_path(reply, {"code"});
  if (!code || !code->is_number_integer() || code->is_number_float()) return "unexpected_readiness_response";
  // Negative codes leave here, so the conversion to unsigned in the switch cannot change the
  // value.
  if (!code->is_number_unsigned() && code->get<std::int64_t>() < 0) return "unexpected_readiness_response";
  switch (code->get<std::uint64_t>()) {
    case 20004: return "login_required";
    case 46102: return "device_authorization_invalid";
    case 46103: return "shop_not_bound";
    case 46104: return "shop_limit_exceeded";
    case 46110: return "conflicting_browser_connections";
    case 46111: return "duplicate_browser_profile";
    // Code 400 covers several refusals that only the exact message text tells apart; any other
    // wording falls through to the general invalid_readiness_request.
    case 400: {
      const Json* msg = find_path(reply, {"msg"});
      if (msg && msg->is_string()) {
        const auto& text = msg->get_ref<const std::string&>();
        if (text == "同一店铺的浏览器配置不能重复上报") return "duplicate_browser_profile";
        if (text == "同一店铺只能上报一个就绪浏览器") return "legacy_duplicate_shop";
      }
      return "invalid_readiness_request";
    }
    default: return "unexpected_readiness_response";
  }
}

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? fmt::format("Some(\"{}\")", *text) : std::string("None");
}

std::string debug_list(std::span<const std::string> items) {
  std::string out = "[";
  // The separator goes before each item except the first, so an empty list gives a bare pair of
  // brackets.
  for (std::size_t i = 0; i < items.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", items[i]);
  return out + "]";
}

}  // namespace zarn::dispatch
