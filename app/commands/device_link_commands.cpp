// Device-link commands: the link's status, pairing and forgetting, the
// account's shops and the shop binding, the service check and the release
// notes, each in a slot of its own cloud gate.
#include "cloud/device_link.hpp"
#include "cloud/release_notes.hpp"
#include "commands/families.hpp"
#include "desktop_core/try.hpp"

namespace zarn::commands {

asio::awaitable<Outcome> check_desktop_service(AppRef app, State<Cloud> cloud) {
  // The body captures its own clone of the cloud state, so it keeps no reference to the command's
  // argument while it waits for a slot or runs.
  auto body = [cloud = cloud::clone_cloud_state(cloud.value)]() -> Outcome {
    ZARN_TRY(check, cloud::check_service(cloud));
    return model::to_json(check);
  };
  co_return co_await app::run_blocking(app.app.runtime(), cloud.value.read_gate, std::move(body));
}

asio::awaitable<Outcome> list_desktop_release_notes(AppRef app, State<Cloud> cloud, Arg<std::uint32_t> page) {
  // The page number is handed on as received. Being unsigned it can't be negative, but 0 is not
  // filtered out here and reaches read_release_page.
  auto body = [cloud = cloud::clone_cloud_state(cloud.value), page = page.value]() -> Outcome {
    ZARN_TRY(notes, cloud::read_release_page(cloud, page));
    return model::to_json(notes);
  };
  co_return co_await app::run_blocking(app.app.runtime(), cloud.value.read_gate, std::move(body));
}

namespace {

// Starting from Json::array() makes an empty span answer with an empty array rather than a null.
// Order is kept: three shops give three elements in the order they were fetched.
Json values_json(std::span<const Value> values) {
  Json out = Json::array();
  for (const auto& value : values) out.push_back(Json(value));
  return out;
}

}  // namespace

asio::awaitable<Outcome> cloud_status(AppRef app, State<Cloud> cloud) {
  auto body = [cloud = cloud::clone_cloud_state(cloud.value)]() -> Outcome {
    ZARN_TRY(status, cloud::refresh_device_status(cloud));
    return model::to_json(status);
  };
  // The status refresh takes its slot from status_gate, so it does not compete for slots with the
  // shop, service and release-note reads, which use read_gate.
  co_return co_await app::run_blocking(app.app.runtime(), cloud.value.status_gate, std::move(body));
}

asio::awaitable<Outcome> cloud_connect(AppRef app, State<Cloud> cloud) {
  auto body = [cloud = cloud::clone_cloud_state(cloud.value)]() -> Outcome {
    ZARN_TRY(status, cloud::pair_device(cloud));
    return model::to_json(status);
  };
  // Pairing takes its slot from the same gate as cloud_disconnect, so the two commands that change
  // the link draw on one set of slots.
  co_return co_await app::run_blocking(app.app.runtime(), cloud.value.device_gate, std::move(body));
}

asio::awaitable<Outcome> cloud_disconnect(AppRef app, State<Cloud> cloud) {
  auto body = [cloud = cloud::clone_cloud_state(cloud.value)]() -> Outcome {
    ZARN_TRY_VOID(cloud::forget_device(cloud));
    return Json();
  };
  co_return co_await app::run_blocking(app.app.runtime(), cloud.value.device_gate, std::move(body));
}

asio::awaitable<Outcome> cloud_account_shops(AppRef app, State<Cloud> cloud) {
  auto body = [cloud = cloud::clone_cloud_state(cloud.value)]() -> Outcome {
    ZARN_TRY(shops, cloud::fetch_account_shops(cloud));
    return values_json(shops);
  };
  co_return co_await app::run_blocking(app.app.runtime(), cloud.value.read_gate, std::move(body));
}

asio::awaitable<Outcome> cloud_bind_browser(AppRef app, State<Cloud> cloud, Opt<std::string> profile_id,
                                            Opt<std::string> expected_account,
                                            Arg<std::vector<model::BrowserShopInput>> shops) {
  // The optional arguments are moved in without a presence check. What a missing profile or
  // expected account means is left to bind_browser_shops.
  auto body = [cloud = cloud::clone_cloud_state(cloud.value), profile = std::move(profile_id.value),
               expected = std::move(expected_account.value), shops = std::move(shops.value)]() -> Outcome {
    ZARN_TRY_VOID(cloud::bind_browser_shops(cloud, profile, expected, shops));
    return Json();
  };
  // Binding is the one command here that uses write_gate, so a binding takes no slot from the
  // reads.
  co_return co_await app::run_blocking(app.app.runtime(), cloud.value.write_gate, std::move(body));
}

}  // namespace zarn::commands
