// The dispatch pass. Everything it hands to the extension is a row of the
// dispatch table and everything it gets back is what the host wrote into
// that row, so a pass keeps nothing but the shop-list cache and the last
// readiness lines; a crash at any point leaves either a row to finish or a
// claim whose lease lapses in the cloud. Before each cloud call and each
// row the pass checks that neither the device authorization nor the
// signed-in account changed since it started, and ends when one did; a
// task is queued only under the device operation lock.
#include "dispatch/pass.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "cloud/cloud_log.hpp"
#include "cloud/device.hpp"
#include "cloud/device_requests.hpp"
#include "cloud/login.hpp"
#include "desktop_core/dispatch.hpp"
#include "desktop_core/json.hpp"
#include "desktop_core/secret.hpp"
#include "desktop_core/session.hpp"
#include "desktop_core/text.hpp"
#include "desktop_core/try.hpp"
#include "dispatch/claims.hpp"
#include "dispatch/readiness.hpp"
#include "dispatch/results.hpp"
#include "dispatch/templates.hpp"
#include "profiles/browser_profiles.hpp"

namespace zarn::dispatch {

namespace {

using app::LogLevel;
using cloud::Json;

// Carries tasks from the cloud to the extension, one pass per turn of the worker loop. A pass
// builds its context from the account, device row and token, renews the device, forwards stored
// results, then narrows the live routes to readiness records, reports those and claims for each in
// turn. A claimed payload is prepared, measured against the frame limit, confirmed by a heartbeat
// and queued. Records point into the pass's route vector, and its claims share one set of used
// connections. An error that reaches the turn is discarded there, and the next turn starts afresh.
constexpr std::int64_t code_device_not_execution = 46106;

// None when this computer holds no device token for the account.
Result<std::optional<cloud::DeviceLinkRow>> paired_row(const std::filesystem::path& state_path,
                                                       std::string_view account) {
  ZARN_TRY(row, cloud::read_device_link_row(state_path));
  // A row left by another account counts as unpaired, so its token is not used for the account
  // signed in now.
  if (row.account_id != account || !row.token) return std::optional<cloud::DeviceLinkRow>();
  return std::optional(std::move(row));
}

void log(std::string_view target, LogLevel level, std::string message) { cloud::cloud_log(target, level, message); }

// Compares against the generation and account captured when the pass began, not against the
// previous check, so a change is noticed however many steps later it is tested.
Result<void> unchanged(const PassContext& pass) {
  return cloud::ensure_device_unchanged(*pass.cloud, pass.device.generation, pass.device.account_id);
}

// The route's record, when it may be reported (see the readiness rules).
Result<std::optional<ReadinessRecord>> record_for(const LivePluginRoute& route, std::span<const LivePluginRoute> routes,
                                                  std::span<const Json> targets, const app::BrowserProfiles& profiles,
                                                  std::string_view owner_key) {
  auto capabilities = known_capabilities(route.capabilities);
  if (capabilities.empty() || !route.profile_id) return std::optional<ReadinessRecord>();
  const auto& profile = *route.profile_id;
  // Profile, subject and shop must all match one target; a profile bound to the right shop under
  // another subject does not count.
  const bool bound = std::ranges::any_of(targets, [&](const Json& raw) {
    const auto target = read_bound_target(raw);
    return target && target->profile_id == profile && target->subject_id == route.subject_id &&
           target->mall_id == route.mall_id;
  });
  if (!bound) return std::optional<ReadinessRecord>();
  ZARN_TRY(exists, app::browser_profile_exists(profiles, owner_key, profile));
  // The count includes the route itself, so 1 means it is the only one for this profile and shop.
  // With two such routes both get 2 and neither is reported, since nothing here says which should
  // take the task.
  const auto same_shop = std::ranges::count_if(
      routes, [&](const LivePluginRoute& r) { return r.profile_id == profile && r.mall_id == route.mall_id; });
  if (!exists || same_shop != 1) return std::optional<ReadinessRecord>();
  return std::optional(ReadinessRecord{&route, model::PluginConnectionInfo{.profile_id = profile,
                                                                           .platform = 1,
                                                                           .mall_id = route.mall_id,
                                                                           .subject_id = route.subject_id,
                                                                           .connection_id = route.connection_id,
                                                                           .capabilities = std::move(capabilities)}});
}

// Leaves out a shop that is ready in more than one profile, rather than picking one. Records for
// shops A, A and B leave only B. Counting runs over the untouched list, so the second A still sees
// the first.
void drop_shared_shops(std::vector<ReadinessRecord>& records) {
  std::vector<ReadinessRecord> kept;
  for (const auto& record : records) {
    const auto n = std::ranges::count_if(records, [&](const ReadinessRecord& r) { return r.info.mall_id == record.info.mall_id; });
    if (n == 1) kept.push_back(record);
  }
  records = std::move(kept);
}

// None means the session list could not be read, which the diagnostic lines report differently
// from an empty list. Sessions of other accounts are dropped unless they are marked for desktop
// dispatch.
std::optional<std::vector<desktop_core::ConnectionSession>> live_sessions(const std::filesystem::path& state_path,
                                                                        std::string_view account) {
  auto sessions = desktop_core::list_connection_sessions(desktop_core::StateStore{state_path});
  if (!sessions) return std::nullopt;
  std::erase_if(*sessions, [&](const auto& s) { return !s.desktop_dispatch && s.account_id != account; });
  return std::move(*sessions);
}

// Logs the whole set only when it differs from the last pass, which keeps a steady state from
// filling the log every few seconds. The comparison is order-sensitive and relies on the lines
// arriving sorted.
void log_readiness_lines(DispatchWorkerState& state, std::vector<std::string> lines, const std::string& device) {
  if (lines != state.readiness_lines) {
    log(app::task_target, LogLevel::Info,
        fmt::format("event=readiness_routes_changed device={} route_count={}", device, lines.size()));
    for (const auto& line : lines)
      log(app::task_target, LogLevel::Info, fmt::format("event=readiness_route device={} {}", device, line));
  }
  state.readiness_lines = std::move(lines);
}

std::string_view transport_reason(cloud::TransportFailure kind) {
  switch (kind) {
    case cloud::TransportFailure::Timeout: return "timeout";
    case cloud::TransportFailure::ConnectFailed: return "connection_failed";
    default: return "request_failed";
  }
}

// Sends the full set of ready routes, and sends it even when empty, so a pass over quota or
// without routes still reports zero targets. A failure here ends the pass before any claim.
Result<void> report_readiness(const PassContext& pass, std::span<const ReadinessRecord> records) {
  std::vector<model::PluginConnectionInfo> infos;
  std::set<std::string> shops;
  for (const auto& record : records) {
    infos.push_back(record.info);
    shops.insert(record.info.mall_id);
  }
  const Json body{{"targets", Json(model::to_json(std::span<const model::PluginConnectionInfo>(infos)))}};
  auto sent = cloud::send_logged_request(*pass.client, device_post(pass, "/tasks/readiness", body));
  if (!sent) {
    log(app::server_requests_target, LogLevel::Warn,
        fmt::format("event=readiness_request_failed profiles={} reason={}", records.size(),
                    transport_reason(sent.error().kind)));
    return std::unexpected(std::string(cloud::transport_failed_text));
  }
  auto reply = cloud::read_logged_response(*sent);
  if (!reply) {
    log(app::server_requests_target, LogLevel::Warn,
        fmt::format("event=readiness_response_failed http_status={} profiles={} reason={}", sent->response.status,
                    records.size(), reply.error()));
    return std::unexpected(std::move(reply).error());
  }
  const auto code = cloud::integer_code(*reply);
  // A reply without an integer code also enters this branch and is logged as -1. The
  // device-not-execution code is only spared the warning; the envelope is still read below and
  // decides the result.
  if (code != 0 && code != code_device_not_execution) {
    log(app::server_requests_target, LogLevel::Warn,
        fmt::format("event=readiness_rejected code={} reason={} shops={} profiles={}", code.value_or(-1),
                    readiness_rejection_code(*reply), shops.size(), records.size()));
  }
  ZARN_TRY_VOID(cloud::read_envelope_data(*reply));
  return {};
}

// The token travels beside the payload instead of inside it, and is counted in only when the frame
// size is measured.
struct Prepared {
  Json payload;
  std::optional<std::string> credential;
};


// Takes the payload by value because attaching the compliance template changes it before the
// extension query is built from it. An error returned here becomes the failure reason the cloud is
// told.
Result<Prepared> prepare(const PassContext& pass, Json payload) {
  const auto& action = payload.contains("action") ? payload["action"] : Json();
  Prepared prepared;
  if (action == upload_compliance) {
    ZARN_TRY_VOID(attach_compliance_template(*pass.cloud, pass.device.account_id, payload, *pass.account_shops));
    ZARN_TRY(login, account_login(*pass.cloud, pass.device.account_id));
    ZARN_TRY(query, build_extension_payload(payload));
    prepared = {std::move(query), login.token};
  } else if (action == sync_daily_sales) {
    ZARN_TRY(login, account_login(*pass.cloud, pass.device.account_id));
    prepared = {sync_overview_query(payload), login.token};
  } else {
    // No way to the extension exists for it: failing it now lets the cloud
    // hand it elsewhere instead of waiting for its lease.
    return std::unexpected(std::string(no_preparation_text));
  }
  if (!fits_extension_frame(prepared.payload, *prepared.credential))
    return std::unexpected(std::string(payload_too_large_text));
  return prepared;
}

// Only a successful reply whose data is exactly false means the claim still holds. A failed
// request, null or true gives false, so in doubt the task is not queued; this never returns an
// error itself.
Result<bool> heartbeat_holds(const PassContext& pass, std::string_view task, std::string_view attempt) {
  auto beat = cloud::send_and_read_envelope(*pass.client,
                                            device_post(pass, "/tasks/heartbeat", Json{{"taskId", task}, {"attemptId", attempt}}));
  return beat && *beat == false;
}

// Queues the task under the device operation lock; false when the device
// or account changed (the pass ends quietly).
Result<bool> enqueue(const PassContext& pass, const ReadinessRecord& record, const ClaimedDispatch& claimed,
                     const std::optional<std::string>& credential) {
  // Held until the function returns, so the generation and account are compared and the row is
  // written under one lock. Checking before taking it would leave a gap in which the device could
  // change.
  const auto operation = cloud::lock_device_operation(*pass.cloud);
  if (!operation) return std::unexpected(operation.error());
  ZARN_TRY(generation, cloud::device_generation(*pass.cloud));
  if (generation != pass.device.generation) return false;
  ZARN_TRY(account, cloud::current_account_id(*pass.cloud));
  if (!account || *account != pass.device.account_id) return false;
  if (!credential) return std::unexpected(std::string(credential_missing_text));
  const desktop_core::DispatchTask task{claimed.connection_id, claimed.task_id, claimed.attempt_id, claimed.payload,
                                        claimed.deadline};
  auto queued = desktop_core::enqueue_plugin_dispatch_task(desktop_core::StateStore{pass.state_path},
                                                           record.info.profile_id, pass.device.account_id, task,
                                                           *credential);
  if (!queued) {
    log(app::task_target, LogLevel::Warn,
        fmt::format("event=dispatch_rejected task={} attempt={}", claimed.task_id, claimed.attempt_id));
    return std::unexpected(desktop_core::message_text(queued.error()));
  }
  log(app::plugin_messaging_target, LogLevel::Info,
      fmt::format("event=dispatched stage=queued task={} attempt={}", claimed.task_id, claimed.attempt_id));
  return true;
}

// Next moves on to the following record; End stops the pass without an error.
enum class ClaimOutcome { Next, End };

// Tries to give one ready route one task. A refused or unreadable claim reply just moves on to the
// next record, while an invalid claim, a changed device or a failed completion report ends the
// whole pass with an error.
Result<ClaimOutcome> claim_for(const PassContext& pass, const ReadinessRecord& record, const std::string& device,
                               std::set<std::string>& used) {
  const auto& route = *record.route;
  ZARN_TRY_VOID(unchanged(pass));
  auto moved = desktop_core::reroute_sync_overview(desktop_core::StateStore{pass.state_path}, route.connection_id,
                                                   pass.device.account_id, route.subject_id, route.mall_id,
                                                   record.info.profile_id);
  if (!moved) return std::unexpected(desktop_core::message_text(moved.error()));
  // A sync-overview task moved onto this connection takes its slot for the pass, so no new task is
  // claimed for it as well.
  if (*moved) used.insert(route.connection_id);
  if (route.busy || used.contains(route.connection_id)) return ClaimOutcome::Next;
  ZARN_TRY_VOID(unchanged(pass));
  auto data = cloud::send_and_read_envelope(*pass.client,
                                            device_post(pass, "/tasks/claim", Json(model::to_json(record.info))));
  if (!data) return ClaimOutcome::Next;
  auto task = model::read_claimed_task(desktop_core::json::Value(*data));
  if (!task) return ClaimOutcome::Next;
  log(app::task_target, LogLevel::Info,
      fmt::format("event=claimed task={} attempt={} device={} rule_profile={} observed_profile={} connection={} "
                  "subject={} shop={} action={}",
                  task->id, task->attempt_id, device, task->profile_id, debug_optional(route.profile_id),
                  route.connection_id, task->subject_id, task->mall_id, task->action));
  // Copied now because the task is moved into the next call, and the invalid-claim line still
  // needs both values.
  const auto subject = task->subject_id;
  const auto shop = task->mall_id;
  auto claimed = read_claimed_task(route, record.info.profile_id, pass.device.account_id, std::move(*task));
  if (!claimed) {
    log(app::task_target, LogLevel::Warn, fmt::format("event=invalid_claim subject={} shop={}", subject, shop));
    return std::unexpected(std::move(claimed).error());
  }
  // The last argument turns exceptions off, so malformed text gives a discarded value that is
  // tested next.
  auto payload = Json::parse(claimed->payload, nullptr, false);
  if (payload.is_discarded()) return std::unexpected(std::string(claim_payload_invalid_text));
  auto prepared = prepare(pass, std::move(payload));
  // Tested before the preparation error, which may itself come from a sign-out during the work. In
  // that case the pass ends without reporting the task as failed.
  ZARN_TRY_VOID(unchanged(pass));
  if (!prepared) {
    log(app::task_target, LogLevel::Warn,
        fmt::format("event=prepare_failed task={} attempt={}", claimed->task_id, claimed->attempt_id));
    const Json failure{{"taskId", claimed->task_id},
                       {"attemptId", claimed->attempt_id},
                       {"status", "FAILED"},
                       {"failureReason", desktop_core::text::scalar_prefix(prepared.error(), failure_reason_chars)}};
    // Reporting the failure settles this task only, and the pass goes on with other routes. The
    // reason is cut to failure_reason_chars first.
    ZARN_TRY_VOID(cloud::send_and_read_envelope(*pass.client, device_post(pass, "/tasks/complete", failure)));
    return ClaimOutcome::Next;
  }
  // From here the claim carries the extension's query in place of the cloud's payload; this is the
  // text that gets queued.
  claimed->payload = desktop_core::json::write(prepared->payload);
  ZARN_TRY_VOID(unchanged(pass));
  // Preparation can involve slow requests, so the claim is confirmed right before queueing. If it
  // no longer holds, the task is skipped without a failure report.
  ZARN_TRY(holds, heartbeat_holds(pass, claimed->task_id, claimed->attempt_id));
  if (!holds) return ClaimOutcome::Next;
  ZARN_TRY(queued, enqueue(pass, record, *claimed, prepared->credential));
  if (!queued) return ClaimOutcome::End;
  used.insert(route.connection_id);
  return ClaimOutcome::Next;
}

}  // namespace

// Measured on the message itself: the payload without `overviewContext`,
// with the token in `data`, keys sorted, as the host writes it.
bool fits_extension_frame(const Json& payload, std::string_view token) {
  // Works on a copy, so the caller's payload keeps its context and gains no token. The limit is
  // inclusive: 1,048,576 bytes fit and 1,048,577 do not. Without a data object the token adds
  // nothing to the size.
  desktop_core::json::Value message(payload);
  if (message.is_object()) message.erase("overviewContext");
  if (message.is_object() && message.contains("data") && message["data"].is_object()) message["data"]["token"] = token;
  return desktop_core::json::write(message).size() <= extension_frame_limit;
}

// Runs the stages in a fixed order: frame, results, readiness, claims. Having no account or no
// paired row is a normal quiet end, not an error.
Result<void> run_dispatch_pass(const cloud::Cloud& cloud, const std::filesystem::path& state_path,
                               DispatchWorkerState& state) {
  // Frame.
  ZARN_TRY(account, cloud::current_account_id(cloud));
  if (!account) return {};
  ZARN_TRY(generation, cloud::device_generation(cloud));
  ZARN_TRY(row, paired_row(state_path, *account));
  if (!row) return {};
  const std::string device = debug_optional(row->device_id);
  ZARN_TRY(base, cloud::check_device_environment(cloud, row->base_url));
  ZARN_TRY(token, desktop_core::unprotect_with_dpapi(*row->token));
  ZARN_TRY(client, cloud::http_client(cloud));
  // Holds plain pointers to the client, the cloud and the worker's account shops, so it must not
  // outlive this call.
  const PassContext pass{.cloud = &cloud,
                         .state_path = state_path,
                         .device = {base + std::string(cloud::device_api_suffix), token, generation, *account},
                         .client = client.get(),
                         .account_shops = &state.account_shops};
  ZARN_TRY_VOID(unchanged(pass));
  ZARN_TRY(renewed, cloud::renew_device_if_due(cloud, pass.device));
  // A rejected device ends the pass at once. The generation and stored token from the start of the
  // pass are handed over to identify which token was rejected.
  if (std::holds_alternative<cloud::DeviceRejected>(renewed))
    return cloud::drop_rejected_device_token(cloud, generation, *row->token);
  const auto& data = std::get<Json>(renewed);

  // Results.
  ZARN_TRY_VOID(forward_task_results(pass));

  // Readiness.
  ZARN_TRY(owner_key, cloud::login_owner_key(cloud));
  const auto profiles = app::browser_profiles_state(state_path.parent_path());
  const auto targets_it = data.is_object() ? data.find("targets") : data.end();
  // Stored results have been forwarded by now, so an invalid target list blocks only readiness and
  // claims.
  if (targets_it == data.end() || !targets_it->is_array()) return std::unexpected(std::string(targets_invalid_text));
  const std::vector<Json> targets(targets_it->begin(), targets_it->end());
  ZARN_TRY(routes, collect_plugin_routes(state.shops,
                                         RouteInputs{state_path, *account, generation, &profiles, owner_key},
                                         targets, Clock::now()));
  ZARN_TRY_VOID(unchanged(pass));
  std::vector<ReadinessRecord> records;
  const auto quota = data.find("withinAccountQuota");
  // Only an explicit false counts as over quota; a missing field, null or true lets routes
  // through. Over quota the records stay empty, which also means no claims.
  const bool over_quota = quota != data.end() && *quota == false;
  for (const auto& route : routes) {
    if (over_quota) break;
    ZARN_TRY(record, record_for(route, routes, targets, profiles, owner_key));
    // The record keeps a pointer to its element of routes, so that vector must stay alive and
    // unresized until the claims are done.
    if (record) records.push_back(std::move(*record));
  }
  ZARN_TRY_VOID(unchanged(pass));
  drop_shared_shops(records);
  // Built after shared shops are dropped, so their routes appear as rejected rather than ready.
  log_readiness_lines(state,
                      build_readiness_routes(row->install_id, targets, routes, records, live_sessions(state_path, *account)),
                      device);
  ZARN_TRY_VOID(report_readiness(pass, records));

  // Claims.
  std::set<std::string> used;
  // The used set spans the whole loop: a connection that got a task for one record is passed over
  // for later ones.
  for (const auto& record : records) {
    ZARN_TRY(outcome, claim_for(pass, record, device, used));
    if (outcome == ClaimOutcome::End) return {};
  }
  return {};
}

// The login refresh comes before the lock test, so it runs even in turns that skip the pass. Both
// results are ignored, as the next turn tries again.
void dispatch_worker_turn(const cloud::Cloud& cloud, const std::filesystem::path& state_path,
                          DispatchWorkerState& state) {
  (void)cloud::refresh_login_if_due(cloud);
  // An update install or a package import holds the lock: no pass now.
  if (!cloud.dispatch_lock->try_lock()) return;
  // The mutex is already locked by the test above; adopting it only arranges the release, where
  // locking again would be undefined.
  std::lock_guard held(*cloud.dispatch_lock, std::adopt_lock);
  (void)run_dispatch_pass(cloud, state_path, state);
}

// Arguments are taken by value so the thread does not depend on its caller's objects. The sleep
// starts after a turn ends: a turn of 2 seconds puts the starts 7 seconds apart.
void dispatch_worker_loop(cloud::Cloud cloud, std::filesystem::path state_path, AccountShops account_shops) {
  DispatchWorkerState state{.account_shops = std::move(account_shops), .shops = {}, .readiness_lines = {}};
  for (;;) {
    dispatch_worker_turn(cloud, state_path, state);
    std::this_thread::sleep_for(dispatch_pass_interval);
  }
}

}  // namespace zarn::dispatch
