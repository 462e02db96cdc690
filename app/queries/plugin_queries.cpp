// Plug-in queries. The device operation lock is held from the generation
// check to the end of queueing, so a question is never queued under another
// device authorization than the one it started with; the login operation
// lock is held only for the two owner-scoped steps; polling holds no lock.
// Reading the identity before the gate takes only the short locks of the
// generation and the login, so it never waits for another query's queueing.
// A failure is logged with its own stage and reason and then once more as
// the query's last line.
#include "queries/plugin_queries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "cloud/cloud_log.hpp"
#include "cloud/login.hpp"
#include "cloud/server_requests.hpp"
#include "desktop_core/try.hpp"
#include "desktop_core/uuid.hpp"
#include "model/task_records.hpp"

namespace zarn::queries {

namespace {

using app::LogLevel;
using desktop_core::DesktopError;
using desktop_core::ErrorCode;

constexpr std::size_t max_logged_mall_id_digits = 32;

const PluginQueryFailure invalid_reply{"reply", "invalid_reply", "插件返回的数据不符合接口要求，请核对插件版本。"};
const PluginQueryFailure plugin_error{"reply", "plugin_error", "插件查询失败，请核对选中的 浏览器 配置及插件版本。"};

// Pairs an error code sent by the plug-in with the stage and reason for the log and the text for
// the user.
struct CodeFailure {
  std::string_view code;
  PluginQueryFailure failure;
};
// Matched exactly, case included. INVALID_PARAMS is absent because its meaning depends on the
// action; failure_of_code handles it before it searches here.
const CodeFailure code_failures[] = {
    {"MALL_MISMATCH", {"temu_session", "mall_mismatch", "当前 Temu 登录账号无权访问所选店铺。"}},
    {"TEMU_NOT_LOGGED_IN", {"temu_session", "temu_not_logged_in", "当前 浏览器 配置中的 Temu 会话已退出，请重新登录。"}},
    {"PAGE_CONTEXT_TIMEOUT", {"temu_page", "page_context_timeout", "插件读取 Temu 页面超时，请刷新商家后台后重试。"}},
    {"PAGE_CONTEXT_UNAVAILABLE",
     {"temu_page", "page_context_unavailable", "暂无法核验 Temu 页面，请在所选 浏览器 配置打开商家后台后重试。"}},
    {"CATEGORY_QUERY_FAILED", {"reply", "category_query_failed", "插件查询类目失败，请重试。"}},
    {"FILTER_CONFIG_QUERY_FAILED", {"reply", "filter_config_query_failed", "插件查询合规筛选配置失败，请重试。"}},
};
const PluginQueryFailure category_params_refused{"reply", "category_query_invalid", "插件拒绝了类目查询参数，请核对插件版本。"};
const PluginQueryFailure filter_params_refused{"reply", "filter_config_invalid", "插件拒绝了合规筛选配置的查询参数。"};

// Names the failure for the log only; the user's text comes from message_text on the same error.
std::string_view store_reason(const DesktopError& error) {
  switch (error.code()) {
    case ErrorCode::PluginQueryOffline: return "no_live_port";
    case ErrorCode::PluginQueryAmbiguous: return "multiple_ports_for_profile";
    case ErrorCode::PluginQueryStale: return "query_removed_or_port_changed";
    default: return "local_store_error";
  }
}

bool is_array_member(const Value& data, std::string_view key) {
  const auto found = data.find(key);
  return found != data.end() && found->is_array();
}

// Checks the reply's data for the shape its action promises, before any code relies on that shape.
// std::visit needs a call for each alternative, so a new action type must get its own check here
// and its own reason in success_reason.
bool data_meets_action(const PluginQueryAction& action, const Value& data) {
  struct Check {
    const Value& data;
    bool operator()(const desktop_core::CheckTemuLogin&) const {
      const auto found = data.find("loggedIn");
      return found != data.end() && found->is_boolean();
    }
    bool operator()(const desktop_core::GetTemuShops&) const {
      const auto list = model::read_shop_list(data);
      if (!list || list->platform != 1) return false;
      // insert reports false for a mall id already seen, so a list naming the same mall twice is
      // refused. The views point into the list, which outlives the set.
      std::set<std::string_view> seen;
      return std::all_of(list->mall_list.begin(), list->mall_list.end(),
                         [&](const model::Shop& shop) { return seen.insert(shop.mall_id).second; });
    }
    bool operator()(const desktop_core::GetComplianceFilterConfig&) const {
      return is_array_member(data, "taskTypes") && is_array_member(data, "taskStatuses") &&
             is_array_member(data, "goodsStatuses") && is_array_member(data, "bestSellingOptions");
    }
    bool operator()(const desktop_core::GetComplianceCategories&) const { return is_array_member(data, "categories"); }
  };
  return std::visit(Check{data}, action);
}

// Picks the failure for a reply whose "ok" is false. A missing, malformed or unlisted code ends in
// the general plugin_error, so a new code from the plug-in still gives a usable text.
PluginQueryFailure failure_of_code(const PluginQueryAction& action, const Value& reply) {
  const auto error = reply.find("error");
  if (error == reply.end() || !error->is_object()) return plugin_error;
  const auto code = error->find("code");
  if (code == error->end() || !code->is_string()) return plugin_error;
  const auto& text = code->get_ref<const std::string&>();
  if (text == "INVALID_PARAMS") {
    if (std::holds_alternative<desktop_core::GetComplianceCategories>(action)) return category_params_refused;
    if (std::holds_alternative<desktop_core::GetComplianceFilterConfig>(action)) return filter_params_refused;
    return plugin_error;
  }
  for (const auto& entry : code_failures)
    if (entry.code == text) return entry.failure;
  return plugin_error;
}

// Expects data that data_meets_action has accepted for the same action: at and get throw on a
// missing or non-boolean "loggedIn".
std::string_view success_reason(const PluginQueryAction& action, const Value& data) {
  struct Reason {
    const Value& data;
    std::string_view operator()(const desktop_core::CheckTemuLogin&) const {
      // Being logged out is a successful answer to this question, not a failed query.
      return data.at("loggedIn").get<bool>() ? "temu_logged_in" : "temu_not_logged_in";
    }
    std::string_view operator()(const desktop_core::GetTemuShops&) const { return "shop_list_received"; }
    std::string_view operator()(const desktop_core::GetComplianceFilterConfig&) const {
      return "filter_config_received";
    }
    std::string_view operator()(const desktop_core::GetComplianceCategories&) const {
      return "category_list_received";
    }
  };
  return std::visit(Reason{data}, action);
}

// The id comes from the plug-in, so only short, all-digit text is copied into the log; "-" stands
// for the rest. That keeps spaces and further key=value pairs out of the line.
std::string logged_mall_id(const Value& data) {
  const auto found = data.find("currentMallId");
  if (found == data.end() || !found->is_string()) return "-";
  const auto& text = found->get_ref<const std::string&>();
  const bool digits = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits && text.size() <= max_logged_mall_id_digits ? text : "-";
}

void log_shop_context(const QueryContext& context, const Value& data) {
  const auto list = data.find("mallList");
  // A missing or non-array list is logged as 0 shops rather than failing a query that has already
  // succeeded.
  const std::size_t count = list != data.end() && list->is_array() ? list->size() : 0;
  cloud::cloud_log(app::plugin_messaging_target, LogLevel::Info,
                   fmt::format("event=plugin_shop_context request={} selected_shop={} shop_count={}",
                               context.request_id, logged_mall_id(data), count));
}

// A failed query: its own line was written; this is the last one.
template <class T = Value>
Result<T> query_failed(const QueryContext& context, std::string text) {
  // This writes the closing line, so it is called once per failed query, after the line with the
  // precise stage and, once a question is queued, after its cleanup.
  log_plugin_query(context, LogLevel::Warn, "complete", "query_failed");
  return std::unexpected(std::move(text));
}

}  // namespace

Result<PluginQueryDevice> load_plugin_query_device(const cloud::Cloud& cloud) {
  // The lock is held until the return, so the generation cannot move while the account and owner
  // key are read. The result is a snapshot, which run_plugin_query compares again later.
  ZARN_TRY(device, cloud::lock_device_state(cloud));
  ZARN_TRY(account, cloud::current_account_id(cloud));
  if (!account) return std::unexpected(std::string(cloud::sign_in_first_text));
  ZARN_TRY(owner_key, cloud::login_owner_key(cloud));
  return PluginQueryDevice{*account, owner_key, *device};
}

// The new request id ties everything together: the question is stored, polled and deleted under
// it, and the reply must repeat it. The profile held here is for the log only, with "-" for an id
// that is not a UUID; store calls use the caller's profile_id.
QueryContext new_query_context(std::string_view profile_id, const PluginQueryAction& action) {
  return QueryContext{desktop_core::new_uuid_v4_text(), cloud::parse_uuid(profile_id).value_or("-"),
                      desktop_core::plugin_query_action_text(action), std::chrono::steady_clock::now()};
}

void log_plugin_query(const QueryContext& context, app::LogLevel level, std::string_view stage,
                      std::string_view reason) {
  // Measured from the making of the context, so it includes waiting for the operation lock. The
  // steady clock keeps it right when the system time is changed.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - context.start).count();
  cloud::cloud_log(app::plugin_messaging_target, level,
                   fmt::format("event=plugin_query stage={} reason={} desktop_pid={} profile={} request={} action={} "
                               "elapsed_ms={}",
                               stage, reason, app::process_id(), context.profile, context.request_id, context.action,
                               elapsed));
}

// Checks the envelope first, then "ok", then the data. For CheckTemuLogin,
// {"type":"query_result","requestId":the same id,"ok":true,"data":{"loggedIn":false}} passes; with
// another request id the same reply is invalid_reply, even if it carries an error code.
std::expected<Value, PluginQueryFailure> parse_plugin_reply(const PluginQueryAction& action,
                                                            std::string_view request_id, const Value& reply) {
  if (!reply.is_object()) return std::unexpected(invalid_reply);
  const auto type = reply.find("type");
  const auto id = reply.find("requestId");
  const auto ok = reply.find("ok");
  // The tests run left to right, so each iterator is compared with end before it is read.
  if (type == reply.end() || *type != "query_result" || id == reply.end() || !id->is_string() ||
      id->get_ref<const std::string&>() != request_id || ok == reply.end() || !ok->is_boolean())
    return std::unexpected(invalid_reply);
  if (!ok->get<bool>()) return std::unexpected(failure_of_code(action, reply));
  const auto data = reply.find("data");
  if (data == reply.end() || !data->is_object() || !data_meets_action(action, *data))
    return std::unexpected(invalid_reply);
  return *data;
}

// Runs inside with_login_owner, so the profile is looked up and the question queued for the same
// owner. The lookup comes first: a profile the owner does not have never gets a question.
Result<void> profile_query_target(const app::BrowserProfiles& profiles, std::string_view owner_key,
                                  std::string_view profile_id, const desktop_core::StateStore& store,
                                  const PluginQueryAction& action, const QueryContext& context) {
  ZARN_TRY(exists, app::browser_profile_exists(profiles, owner_key, profile_id));
  if (!exists) {
    log_plugin_query(context, LogLevel::Warn, "desktop_profile", "profile_unavailable");
    return std::unexpected(std::string(query_profile_unavailable_text));
  }
  auto created = desktop_core::create_plugin_query(store, profile_id, context.request_id, action);
  if (!created) {
    log_plugin_query(context, LogLevel::Warn, "queue", store_reason(created.error()));
    return std::unexpected(desktop_core::message_text(created.error()));
  }
  return {};
}

// The counterpart of profile_query_target, run once a reply has arrived. The profile may have been
// removed during the wait, so ownership is checked again before the reply is even parsed.
Result<Value> profile_changed_event(const app::BrowserProfiles& profiles, std::string_view owner_key,
                                    std::string_view profile_id, const PluginQueryAction& action,
                                    const Value& reply, const QueryContext& context) {
  ZARN_TRY(exists, app::browser_profile_exists(profiles, owner_key, profile_id));
  if (!exists) {
    log_plugin_query(context, LogLevel::Warn, "desktop_profile", "profile_changed");
    return std::unexpected(std::string(query_profile_changed_text));
  }
  auto parsed = parse_plugin_reply(action, context.request_id, reply);
  if (!parsed) {
    log_plugin_query(context, LogLevel::Warn, parsed.error().stage, parsed.error().reason);
    return std::unexpected(std::string(parsed.error().message));
  }
  return std::move(*parsed);
}

// Checks the identity, queues the question under the locks, polls for the reply, deletes the
// question and checks the identity once more. Before queueing, a failure may return at once; after
// it, each exit from the loop must be a break so that the deletion below is reached.
Result<Value> run_plugin_query(const desktop_core::StateStore& store, const cloud::Cloud& cloud,
                               const app::BrowserProfiles& profiles, const PluginQueryDevice& device,
                               std::string_view profile_id, const PluginQueryAction& action,
                               std::chrono::milliseconds timeout) {
  const auto context = new_query_context(profile_id, action);
  // For the points where nothing is left to clean up: writes the identity line and the closing
  // line together.
  auto identity_changed = [&](std::string text) {
    log_plugin_query(context, LogLevel::Warn, "desktop_session", "identity_changed");
    return query_failed(context, std::move(text));
  };
  if (auto same = cloud::ensure_device_unchanged(cloud, device.generation, device.account_id); !same)
    return identity_changed(std::move(same).error());
  {
    // The inner block bounds this lock. It is released before polling, which can last the whole
    // timeout and would otherwise block other device operations.
    auto operation = cloud::lock_device_operation(cloud);
    if (!operation) return query_failed(context, std::move(operation).error());
    auto generation = cloud::device_generation(cloud);
    if (!generation) return query_failed(context, std::move(generation).error());
    // The check above ran without the operation lock, and the device may have been reauthorized
    // while this thread waited for it. Comparing again under the lock closes that gap.
    if (*generation != device.generation) return identity_changed(std::string(query_identity_changed_text));
    auto queued = cloud::with_login_owner(cloud, device.owner_key, [&](const cloud::LoginSession&) {
      return profile_query_target(profiles, device.owner_key, profile_id, store, action, context);
    });
    if (!queued) return query_failed(context, std::move(queued).error());
  }
  log_plugin_query(context, LogLevel::Info, "queue", "queued");

  // The timeout starts here, so time spent waiting for the lock does not shorten the plug-in's
  // time to answer.
  const auto queued_at = std::chrono::steady_clock::now();
  // A placeholder; each break below assigns the real outcome first.
  Result<Value> outcome = std::unexpected(std::string());
  for (;;) {
    // Tested before the read, so a zero or negative timeout ends without reading, and a reply that
    // lands during the last sleep is not picked up once the limit has passed.
    if (std::chrono::steady_clock::now() - queued_at >= timeout) {
      log_plugin_query(context, LogLevel::Warn, "wait_for_reply", "reply_timeout");
      outcome = std::unexpected(std::string(query_timeout_text));
      break;
    }
    // Repeated on each pass so that a sign-out or new authorization ends the wait early. It logs
    // directly instead of calling identity_changed, because the closing line has to follow the
    // cleanup.
    if (auto same = cloud::ensure_device_unchanged(cloud, device.generation, device.account_id); !same) {
      log_plugin_query(context, LogLevel::Warn, "desktop_session", "identity_changed");
      outcome = std::unexpected(std::move(same).error());
      break;
    }
    auto read = desktop_core::read_plugin_query_result(store, profile_id, context.request_id);
    if (!read) {
      log_plugin_query(context, LogLevel::Warn, "wait_for_reply", store_reason(read.error()));
      outcome = std::unexpected(desktop_core::message_text(read.error()));
      break;
    }
    // Two layers: the outer one is a store error, handled above; the inner one is empty while no
    // reply has come.
    if (!*read) {
      std::this_thread::sleep_for(plugin_query_poll_interval);
      continue;
    }
    // The login may have changed since the question was queued, so the reply too is handled under
    // the owner key the query started with.
    outcome = cloud::with_login_owner(cloud, device.owner_key, [&](const cloud::LoginSession&) {
      return profile_changed_event(profiles, device.owner_key, profile_id, action, **read, context);
    });
    break;
  }

  // Reached after success, timeout and error alike, so a question is not left in the store. If the
  // deletion fails, a success becomes a failure, but an earlier failure keeps its own text.
  if (auto deleted = desktop_core::delete_plugin_query(store, profile_id, context.request_id); !deleted) {
    log_plugin_query(context, LogLevel::Warn, "cleanup", "local_store_error");
    if (outcome) outcome = std::unexpected(desktop_core::message_text(deleted.error()));
  }
  if (!outcome) return query_failed(context, std::move(outcome).error());
  // The identity may have changed while the reply was handled or the question deleted; the data
  // then belongs to the former identity and is dropped.
  if (auto same = cloud::ensure_device_unchanged(cloud, device.generation, device.account_id); !same)
    return identity_changed(std::move(same).error());
  log_plugin_query(context, LogLevel::Info, "reply", success_reason(action, *outcome));
  if (std::holds_alternative<desktop_core::GetTemuShops>(action)) log_shop_context(context, *outcome);
  return outcome;
}

// Confirms that each chosen shop is in the list its own profile's plug-in reports. Success carries
// no data; one shop that is not listed fails the whole request.
Result<void> query_plugin_shops(const cloud::Cloud& cloud, std::uint64_t generation, std::string_view account_id,
                                const Value& payload) {
  const auto unverified = [] { return std::unexpected(std::string(shops_unverified_text)); };
  ZARN_TRY(device, load_plugin_query_device(cloud));
  // The caller's generation and account must still be the current ones, otherwise the choice was
  // made under another sign-in.
  if (device.generation != generation || device.account_id != account_id) return unverified();

  if (!payload.is_object()) return unverified();
  const auto platform = payload.find("platform");
  const auto targets = payload.find("targets");
  // The integer test comes first, so a 1.0 or "1" is refused and not compared.
  if (platform == payload.end() || !platform->is_number_integer() || *platform != 1) return unverified();
  if (targets == payload.end() || !targets->is_array() || targets->empty() ||
      targets->size() > max_query_shop_targets)
    return unverified();
  struct Target {
    std::string subject_id;
    std::string mall_id;
  };
  // Grouping asks each profile once however many shops it has: targets (P1,A), (P1,B), (P2,C) make
  // two queries, in order of profile id.
  std::map<std::string, std::vector<Target>> by_profile;
  std::set<std::string> malls;
  for (const auto& target : *targets) {
    // Gives none for a target that is not an object and for a missing or non-string field; an
    // empty string is passed on.
    const auto text = [&](std::string_view key) -> std::optional<std::string> {
      if (!target.is_object()) return std::nullopt;
      const auto found = target.find(key);
      if (found == target.end() || !found->is_string()) return std::nullopt;
      return found->get<std::string>();
    };
    const auto profile = text("profileId");
    const auto subject = text("subjectId");
    const auto mall = text("mallId");
    if (!profile || !subject || !mall) return unverified();
    // One set serves all targets, so the same mall under two different profiles is refused as
    // well.
    if (!malls.insert(*mall).second) return std::unexpected(std::string(shop_chosen_twice_text));
    by_profile[*profile].push_back(Target{*subject, *mall});
  }

  auto store = desktop_core::open_state_database(cloud.store_path);
  if (!store) return unverified();
  // The profile database is looked for in the folder that holds the state database.
  const auto profiles = app::browser_profiles_state(cloud.store_path.parent_path());
  // One deadline for all profiles together. If the limit were 30 s and the first query took 20 s,
  // the second would get 10 s.
  const auto deadline = std::chrono::steady_clock::now() + plugin_query_timeout;
  for (const auto& [profile_id, pairs] : by_profile) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond left counts as none and no further
    // question is queued.
    if (left <= std::chrono::milliseconds::zero()) return unverified();
    ZARN_TRY(data, run_plugin_query(*store, cloud, profiles, device, profile_id, desktop_core::GetTemuShops{}, left));
    // run_plugin_query returns the raw data it checked; it is read again here to get typed shops.
    const auto list = model::read_shop_list(data);
    if (!list) return unverified();
    for (const auto& pair : pairs) {
      // Subject and mall must match in the same entry. A mall listed under another subject does
      // not count.
      const bool listed = std::any_of(list->mall_list.begin(), list->mall_list.end(), [&](const model::Shop& shop) {
        return shop.subject_id == pair.subject_id && shop.mall_id == pair.mall_id;
      });
      if (!listed) return unverified();
    }
  }
  return {};
}

}  // namespace zarn::queries
