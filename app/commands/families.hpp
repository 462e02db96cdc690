// The command bodies, by family; each is one row of the table.
#pragma once

#include "cloud/cloud.hpp"
#include "commands/cloud_args.hpp"
#include "commands/command.hpp"
#include "states.hpp"
#include "task_diagnostics.hpp"

namespace zarn::commands {

using app::BlockingGate;
using app::BrowserProfiles;
using app::DesktopDataDirectory;
using app::StateStore;
using app::TaskDiagnosticsDirectory;
using cloud::Cloud;

// user actions
asio::awaitable<Outcome> record_user_action(AppRef app, Arg<std::string> action);

// desktop settings
Outcome desktop_data_directory(State<DesktopDataDirectory> directory);
asio::awaitable<Outcome> open_desktop_data_directory(AppRef app, State<BlockingGate> local,
                                                     State<DesktopDataDirectory> directory);
asio::awaitable<Outcome> set_autostart(AppRef app, State<BlockingGate> local, Arg<bool> enabled);
asio::awaitable<Outcome> autostart_enabled(AppRef app, State<BlockingGate> local);

// local tasks
asio::awaitable<Outcome> snapshot(AppRef app, State<StateStore> store, State<BlockingGate> local, State<Cloud> cloud);
asio::awaitable<Outcome> enqueue_sales(AppRef app, State<StateStore> store, State<BlockingGate> local,
                                       State<Cloud> cloud, Arg<std::string> account_id, Arg<std::string> subject_id,
                                       Arg<std::string> shop_id, Arg<std::string> date);
asio::awaitable<Outcome> enqueue_demo(AppRef app, State<StateStore> store, State<BlockingGate> local,
                                      State<Cloud> cloud, Arg<std::string> subject_id);

// diagnostics
asio::awaitable<Outcome> diagnostic_shortcut_available(AppRef app, CallingWindow window);
asio::awaitable<Outcome> export_task_diagnostics(AppRef app, CallingWindow window, State<BlockingGate> local,
                                                 State<TaskDiagnosticsDirectory> directory);
asio::awaitable<Outcome> open_task_diagnostics(AppRef app, State<BlockingGate> local,
                                               State<TaskDiagnosticsDirectory> directory);

// account session
asio::awaitable<Outcome> desktop_login(AppRef app, State<Cloud> cloud, Arg<std::string> environment,
                                       Arg<std::string> phone, Opt<std::string> password, Opt<std::string> sms_code);
asio::awaitable<Outcome> desktop_logout(AppRef app, State<Cloud> cloud);
asio::awaitable<Outcome> desktop_login_status(AppRef app, State<Cloud> cloud);
asio::awaitable<Outcome> desktop_current_login(AppRef app, State<Cloud> cloud);
asio::awaitable<Outcome> desktop_account_action(AppRef app, State<Cloud> cloud, Arg<std::string> environment,
                                                Arg<model::AccountAction> action, Opt<Value> input);

// device link
asio::awaitable<Outcome> check_desktop_service(AppRef app, State<Cloud> cloud);
asio::awaitable<Outcome> list_desktop_release_notes(AppRef app, State<Cloud> cloud, Arg<std::uint32_t> page);
asio::awaitable<Outcome> cloud_status(AppRef app, State<Cloud> cloud);
asio::awaitable<Outcome> cloud_connect(AppRef app, State<Cloud> cloud);
asio::awaitable<Outcome> cloud_disconnect(AppRef app, State<Cloud> cloud);
asio::awaitable<Outcome> cloud_account_shops(AppRef app, State<Cloud> cloud);
asio::awaitable<Outcome> cloud_bind_browser(AppRef app, State<Cloud> cloud, Opt<std::string> profile_id,
                                            Opt<std::string> expected_account,
                                            Arg<std::vector<model::BrowserShopInput>> shops);

// plug-in queries and the shop-context probe
asio::awaitable<Outcome> query_temu_plugin(AppRef app, State<StateStore> store, State<BlockingGate> local,
                                           State<Cloud> cloud, Arg<std::string> profile_id, Arg<std::string> action);
asio::awaitable<Outcome> query_compliance_filter_config(AppRef app, State<StateStore> store, State<BlockingGate> local,
                                                        State<Cloud> cloud, Arg<std::string> expected_account,
                                                        Arg<std::string> profile_id, Arg<std::string> mall_id);
asio::awaitable<Outcome> query_temu_categories(AppRef app, State<StateStore> store, State<BlockingGate> local,
                                               State<Cloud> cloud, Arg<std::string> expected_account,
                                               Arg<model::CategoryQuery> query);
asio::awaitable<Outcome> probe_plugin(AppRef app, State<StateStore> store, State<BlockingGate> local,
                                      State<Cloud> cloud, Arg<desktop_core::ConnectionSession> session);

// browser profiles
asio::awaitable<Outcome> browser_management(AppRef app, State<BrowserProfiles> profiles, State<StateStore> store,
                                            State<Cloud> cloud);
asio::awaitable<Outcome> save_browser_profile(AppRef app, State<BrowserProfiles> profiles, State<Cloud> cloud,
                                              Arg<model::ProfileInput> input);
asio::awaitable<Outcome> delete_browser_profile(AppRef app, State<BrowserProfiles> profiles, State<Cloud> cloud,
                                                Arg<std::int64_t> id);

}  // namespace zarn::commands
