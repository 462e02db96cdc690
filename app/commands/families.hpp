// The command bodies, by family; each is one row of the table.
#pragma once

#include "cloud/cloud.hpp"
#include "commands/command.hpp"
#include "states.hpp"
#include "task_diagnostics.hpp"

namespace zarn::commands {

using app::BlockingGate;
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

}  // namespace zarn::commands
