// The rule editor's compliance-template list: a read in a slot of the cloud
// read gate.
#include "cloud/device_link.hpp"
#include "commands/families.hpp"
#include "desktop_core/try.hpp"
#include "dispatch/templates.hpp"

namespace zarn::commands {

asio::awaitable<Outcome> cloud_compliance_templates(AppRef app, State<Cloud> cloud, Arg<std::string> expected_account,
                                                    Arg<std::string> shop_id) {
  auto body = [cloud = cloud::clone_cloud_state(cloud.value), account = expected_account.value,
               shop = shop_id.value]() -> Outcome {
    ZARN_TRY(items, dispatch::list_compliance_templates(cloud, account, shop, cloud::fetch_account_shops));
    return dispatch::to_json(items);
  };
  co_return co_await app::run_blocking(app.app.runtime(), cloud.value.read_gate, std::move(body));
}

}  // namespace zarn::commands
