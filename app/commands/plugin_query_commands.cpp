// Plug-in query commands and the shop-context probe, all in a slot of the
// local gate. The identity of a query is read before the slot is taken, so a
// signed-out call or a changed account never occupies one.
#include "commands/families.hpp"
#include "desktop_core/try.hpp"
#include "queries/plugin_queries.hpp"
#include "queries/shop_probe.hpp"

namespace zarn::commands {

namespace {

constexpr std::string_view unsupported_query_text = "不支持的插件查询。";
constexpr std::string_view scope_account_changed_text = "工具箱账号已变更，请重新打开执行范围。";
constexpr std::string_view category_shop_missing_text = "请选择查询类目的店铺。";

// The owner, required to be `expected` when one is given.
shell::Result<queries::PluginQueryDevice, std::string> query_owner(const Cloud& cloud,
                                                                  const std::string* expected = nullptr) {
  ZARN_TRY(device, queries::load_plugin_query_device(cloud));
  // A null pointer skips the comparison, so the caller accepts whichever account is current. With
  // "A" expected and a device of account "B", the call is refused.
  if (expected && device.account_id != *expected) return std::unexpected(std::string(scope_account_changed_text));
  return device;
}

// Not a coroutine itself: the arguments are moved into the body before the
// caller's co_await, so no temporary of that expression outlives the call.
asio::awaitable<Outcome> run_query(AppRef app, const StateStore& store, const BlockingGate& local, const Cloud& cloud,
                                   queries::PluginQueryDevice device, std::string profile_id,
                                   desktop_core::PluginQueryAction action, std::optional<std::string> member) {
  auto body = [store, cloud = cloud::clone_cloud_state(cloud), device = std::move(device),
               profile_id = std::move(profile_id), action = std::move(action),
               member = std::move(member)]() -> Outcome {
    // The profiles state is rebuilt from the folder that holds the store file, because the query
    // commands receive no BrowserProfiles. This relies on the profiles living beside the store;
    // moving either one alone would break the lookup.
    const auto profiles = app::browser_profiles_state(store.path.parent_path());
    ZARN_TRY(data, queries::run_plugin_query(store, cloud, profiles, device, profile_id, action,
                                             queries::plugin_query_timeout));
    // A member picks one part of the answer: "categories" returns just that value, while nullopt
    // returns the whole answer.
    if (member) return Json(data.at(*member));
    return Json(data);
  };
  // Hands back the awaitable without awaiting it. Each caller awaits it in the coroutine that
  // holds the State arguments, which keeps the gate passed by reference alive until the query
  // ends.
  return app::run_blocking(app.app.runtime(), local, std::move(body));
}

}  // namespace

asio::awaitable<Outcome> query_temu_plugin(AppRef app, State<StateStore> store, State<BlockingGate> local,
                                           State<Cloud> cloud, Arg<std::string> profile_id, Arg<std::string> action) {
  desktop_core::PluginQueryAction kind;
  // Names are matched exactly, including case, so "get_temu_shops" is unsupported. This is decided
  // before the account is read, so an unknown action gets the same answer whether or not anyone is
  // signed in.
  if (action.value == "GET_TEMU_SHOPS")
    kind = desktop_core::GetTemuShops{};
  else if (action.value == "CHECK_TEMU_LOGIN")
    kind = desktop_core::CheckTemuLogin{};
  else
    co_return std::unexpected(std::string(unsupported_query_text));
  // No expected account is passed, so this only requires that a query device can be loaded.
  auto device = query_owner(cloud.value);
  if (!device) co_return std::unexpected(std::move(device).error());
  auto query = run_query(app, store.value, local.value, cloud.value, std::move(*device), std::move(profile_id.value),
                         kind, std::nullopt);
  co_return co_await std::move(query);
}

asio::awaitable<Outcome> query_compliance_filter_config(AppRef app, State<StateStore> store, State<BlockingGate> local,
                                                        State<Cloud> cloud, Arg<std::string> expected_account,
                                                        Arg<std::string> profile_id, Arg<std::string> mall_id) {
  // The pointer refers to this command's own argument and is used only during the call, so nothing
  // keeps it afterwards.
  auto device = query_owner(cloud.value, &expected_account.value);
  if (!device) co_return std::unexpected(std::move(device).error());
  auto query = run_query(app, store.value, local.value, cloud.value, std::move(*device), std::move(profile_id.value),
                         desktop_core::GetComplianceFilterConfig{std::move(mall_id.value)}, std::nullopt);
  co_return co_await std::move(query);
}

asio::awaitable<Outcome> query_temu_categories(AppRef app, State<StateStore> store, State<BlockingGate> local,
                                               State<Cloud> cloud, Arg<std::string> expected_account,
                                               Arg<model::CategoryQuery> query) {
  auto device = query_owner(cloud.value, &expected_account.value);
  if (!device) co_return std::unexpected(std::move(device).error());
  // Checked after the account, so a call with both a changed account and no shop reports the
  // account. It also has to come before run_query, whose arguments move mall_id away.
  if (query.value.mall_id.empty()) co_return std::unexpected(std::string(category_shop_missing_text));
  // The profile id and the shop id are moved out of separate fields of the query and the parent
  // category is read from a third, so the order in which the arguments are evaluated does not
  // matter.
  auto asked = run_query(app, store.value, local.value, cloud.value, std::move(*device),
                         std::move(query.value.profile_id),
                         desktop_core::GetComplianceCategories{query.value.parent_cat_id, std::move(query.value.mall_id)},
                         "categories");
  co_return co_await std::move(asked);
}

asio::awaitable<Outcome> probe_plugin(AppRef app, State<StateStore> store, State<BlockingGate> local,
                                      State<Cloud> cloud, Arg<desktop_core::ConnectionSession> session) {
  // The probe loads no query device beforehand. The session and the cloud clone go straight into
  // the body, and any refusal comes from run_probe while the slot is held.
  auto body = [store = store.value, cloud = cloud::clone_cloud_state(cloud.value),
               session = std::move(session.value)]() -> Outcome {
    ZARN_TRY(result, queries::run_probe(store, cloud, session));
    return Json(result);
  };
  co_return co_await app::run_blocking(app.app.runtime(), local.value, std::move(body));
}

}  // namespace zarn::commands
