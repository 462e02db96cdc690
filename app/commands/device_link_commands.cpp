// Device-link commands: for now the service check and the release notes,
// both reads in a slot of the cloud read gate.
#include "cloud/release_notes.hpp"
#include "commands/families.hpp"
#include "desktop_core/try.hpp"

namespace zarn::commands {

asio::awaitable<Outcome> check_desktop_service(AppRef app, State<Cloud> cloud) {
  auto body = [cloud = cloud::clone_cloud_state(cloud.value)]() -> Outcome {
    ZARN_TRY(check, cloud::check_service(cloud));
    return model::to_json(check);
  };
  co_return co_await app::run_blocking(app.app.runtime(), cloud.value.read_gate, std::move(body));
}

asio::awaitable<Outcome> list_desktop_release_notes(AppRef app, State<Cloud> cloud, Arg<std::uint32_t> page) {
  auto body = [cloud = cloud::clone_cloud_state(cloud.value), page = page.value]() -> Outcome {
    ZARN_TRY(notes, cloud::read_release_page(cloud, page));
    return model::to_json(notes);
  };
  co_return co_await app::run_blocking(app.app.runtime(), cloud.value.read_gate, std::move(body));
}

}  // namespace zarn::commands
