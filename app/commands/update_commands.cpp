// Command bodies of the update: the check and the install of an offered version.
#include "commands/families.hpp"
#include "update/updater.hpp"

namespace zarn::commands {

// Takes no gate here; the check is awaited as it stands, and its error text goes to the page
// unchanged.
asio::awaitable<Outcome> check_desktop_update(AppRef app) {
  auto status = co_await app::check_for_desktop_update(app.app);
  if (!status) co_return std::unexpected(std::move(status).error());
  co_return Json(model::to_json(*status));
}

asio::awaitable<Outcome> install_desktop_update(AppRef app, Arg<std::string> version, Channel progress,
                                                State<StateStore> store, State<Cloud> cloud,
                                                State<BlockingGate> local) {
  // The dispatch lock and the local gate are handed on and not taken here, so any wait for them
  // happens inside the install. The answer on success is null; news on the way has to go through
  // `progress`.
  auto installed = co_await app::install_offered_update(app.app, std::move(version.value), progress.ref,
                                                        store.value, cloud.value.dispatch_lock, local.value,
                                                        app::running_program_target(app.app));
  if (!installed) co_return std::unexpected(std::move(installed).error());
  co_return Json(nullptr);
}

}  // namespace zarn::commands
