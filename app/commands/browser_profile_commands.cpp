// The browser management panel's commands. The owner is read before the
// profiles gate is taken (a copy of the login, which never waits for a
// running body) and checked again inside the body, under the login
// operation lock, so a sign-in of another account while the body waits for
// the pool never lets it act for that account.
#include "cloud/login.hpp"
#include "commands/families.hpp"
#include "profiles/browser_profiles.hpp"

namespace zarn::commands {

namespace {

// Runs `operation(owner_key)`, which answers the Outcome, gated and
// owner-scoped.
template <class Operation>
asio::awaitable<Outcome> as_owner(AppRef app, const BrowserProfiles& profiles, const Cloud& cloud,
                                  Operation operation) {
  auto owner = cloud::login_owner_key(cloud);
  if (!owner) co_return std::unexpected(std::move(owner).error());
  auto body = [cloud = cloud::clone_cloud_state(cloud), owner = std::move(*owner),
               operation = std::move(operation)]() -> Outcome {
    return cloud::with_login_owner(cloud, owner,
                                   [&](const cloud::LoginSession&) -> Outcome { return operation(owner); });
  };
  co_return co_await app::run_blocking(app.app.runtime(), profiles.gate, std::move(body));
}

}  // namespace

// Each operation is named before the co_await: this compiler destroys a
// capturing temporary of a co_await expression twice.
asio::awaitable<Outcome> browser_management(AppRef app, State<BrowserProfiles> profiles, State<StateStore> store,
                                            State<Cloud> cloud) {
  auto operation = [profiles = profiles.value, state_path = store.value.path](const std::string& owner) {
    return shell::map_value(app::load_browser_management(state_path, profiles, owner),
                            [](const model::BrowserManagementView& view) { return model::to_json(view); });
  };
  co_return co_await as_owner(app, profiles.value, cloud.value, std::move(operation));
}

asio::awaitable<Outcome> save_browser_profile(AppRef app, State<BrowserProfiles> profiles, State<Cloud> cloud,
                                              Arg<model::ProfileInput> input) {
  auto operation = [profiles = profiles.value, input = std::move(input.value)](const std::string& owner) {
    return shell::map_value(app::upsert_browser_profile(profiles, owner, input),
                            [](std::int64_t id) { return Json(id); });
  };
  co_return co_await as_owner(app, profiles.value, cloud.value, std::move(operation));
}

asio::awaitable<Outcome> delete_browser_profile(AppRef app, State<BrowserProfiles> profiles, State<Cloud> cloud,
                                                Arg<std::int64_t> id) {
  auto operation = [profiles = profiles.value, id = id.value](const std::string& owner) -> Outcome {
    auto removed = app::remove_browser_profile(profiles, owner, id);
    if (!removed) return std::unexpected(std::move(removed).error());
    return Json(nullptr);
  };
  co_return co_await as_owner(app, profiles.value, cloud.value, std::move(operation));
}

}  // namespace zarn::commands
