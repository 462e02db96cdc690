// Opening a managed browser profile from the web UI. The owner is read
// before the profiles gate is taken and checked again inside the body, under
// the login operation lock, which stays held while the launch runs; the launch takes
// the login's deadline as the bound of every hand-over row it writes.
#include "cloud/login.hpp"
#include "commands/families.hpp"
#include "launch/browser_launch.hpp"
#include "package/extension_package.hpp"
#include "shopdesk/build_settings.hpp"

namespace zarn::commands {

asio::awaitable<Outcome> open_browser_profile(AppRef app, State<BrowserProfiles> profiles, State<StateStore> store,
                                              State<Cloud> cloud, Arg<std::int64_t> id,
                                              Opt<model::BrowserOpen> intent) {
  if (!shopdesk::build::package_management && intent.value == model::BrowserOpen::Extensions)
    co_return std::unexpected(std::string(app::package_management_only_text));
  auto owner = cloud::login_owner_key(cloud.value);
  if (!owner) co_return std::unexpected(std::move(owner).error());
  auto body = [profiles = profiles.value, store = store.value, cloud = cloud::clone_cloud_state(cloud.value),
               owner = std::move(*owner), id = id.value, intent = intent.value]() -> Outcome {
    return cloud::with_login_owner(cloud, owner, [&](const cloud::LoginSession& login) -> Outcome {
      return shell::map_value(
          app::open_browser_profile_as_owner(profiles, store, app::system_launch_services(), owner,
                                             static_cast<std::int64_t>(login.check_deadline), id, intent),
          [](model::ProfileLaunchMode mode) { return Json(model::to_json(mode)); });
    });
  };
  co_return co_await app::run_blocking(app.app.runtime(), profiles.value.gate, std::move(body));
}

}  // namespace zarn::commands
