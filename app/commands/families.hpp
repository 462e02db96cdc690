// The command bodies, by family; each is one row of the table.
#pragma once

#include "cloud/cloud.hpp"
#include "commands/cloud_args.hpp"
#include "commands/command.hpp"
#include "diagnostics/task_diagnostics.hpp"
#include "profiles/browser_profiles.hpp"
#include "states.hpp"

namespace zarn::commands {

using app::BlockingGate;
using app::BrowserProfiles;
using app::DesktopDataDirectory;
using app::ExtensionPackage;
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
// The account_id must equal the signed-in account, or the call is refused before it takes a slot
// of the local gate. On success the reply is the new task's id as a number. Subject, shop and date
// are passed on unchecked.
asio::awaitable<Outcome> enqueue_sales(AppRef app, State<StateStore> store, State<BlockingGate> local,
                                       State<Cloud> cloud, Arg<std::string> account_id, Arg<std::string> subject_id,
                                       Arg<std::string> shop_id, Arg<std::string> date);
// Needs a signed-in account but takes none as an argument, so there is no mismatch to refuse. The
// reply is the new task's id, as for enqueue_sales.
asio::awaitable<Outcome> enqueue_demo(AppRef app, State<StateStore> store, State<BlockingGate> local,
                                      State<Cloud> cloud, Arg<std::string> subject_id);

// diagnostics
asio::awaitable<Outcome> diagnostic_shortcut_available(AppRef app, CallingWindow window);
// The calling window is needed because permission is decided by its label. On success the reply
// describes the exported archive.
asio::awaitable<Outcome> export_task_diagnostics(AppRef app, CallingWindow window, State<BlockingGate> local,
                                                 State<TaskDiagnosticsDirectory> directory);
// Takes no calling window, since it makes no shortcut check. It creates the logs folder before
// opening it, so it also works when that folder does not exist yet.
asio::awaitable<Outcome> open_task_diagnostics(AppRef app, State<BlockingGate> local,
                                               State<TaskDiagnosticsDirectory> directory);

// account session
asio::awaitable<Outcome> desktop_login(AppRef app, State<Cloud> cloud, Arg<std::string> environment,
                                       Arg<std::string> phone, Opt<std::string> password, Opt<std::string> sms_code);
asio::awaitable<Outcome> desktop_logout(AppRef app, State<Cloud> cloud);
asio::awaitable<Outcome> desktop_login_status(AppRef app, State<Cloud> cloud);
asio::awaitable<Outcome> desktop_current_login(AppRef app, State<Cloud> cloud);
asio::awaitable<Outcome> desktop_account_action(AppRef app, State<Cloud> cloud, Arg<std::string> environment,
                                                Arg<model::AccountAction> action, Arg<Value> input);

// device link
asio::awaitable<Outcome> check_desktop_service(AppRef app, State<Cloud> cloud);
// The reply is one page of notes, so a caller that wants more asks again with another page number.
asio::awaitable<Outcome> list_desktop_release_notes(AppRef app, State<Cloud> cloud, Arg<std::uint32_t> page);
// The cloud commands take no BlockingGate argument because their gates are members of Cloud. Each
// definition picks the one for its kind of work, which makes that choice part of what to check
// when a command is added.
asio::awaitable<Outcome> cloud_status(AppRef app, State<Cloud> cloud);
// The reply is the device status after pairing, converted the same way as that of cloud_status, so
// a page can handle both alike.
asio::awaitable<Outcome> cloud_connect(AppRef app, State<Cloud> cloud);
// Success carries no status. A page that wants the state of the link afterwards has to call
// cloud_status.
asio::awaitable<Outcome> cloud_disconnect(AppRef app, State<Cloud> cloud);
// The reply is a bare array of shops with no wrapping object.
asio::awaitable<Outcome> cloud_account_shops(AppRef app, State<Cloud> cloud);
// Only the shop list is required; the profile and the expected account may be left out. Success
// carries no data, and a failure arrives as the error text.
asio::awaitable<Outcome> cloud_bind_browser(AppRef app, State<Cloud> cloud, Opt<std::string> profile_id,
                                            Opt<std::string> expected_account,
                                            Arg<std::vector<model::BrowserShopInput>> shops);

// plug-in queries and the shop-context probe
asio::awaitable<Outcome> query_temu_plugin(AppRef app, State<StateStore> store, State<BlockingGate> local,
                                           State<Cloud> cloud, Arg<std::string> profile_id, Arg<std::string> action);
// The expected_account guards against an account switch while the page was open: it is compared
// with the account of the query device, and a difference refuses the call before a slot is taken.
// The plain plug-in query above has no such argument and works for whichever account is current.
asio::awaitable<Outcome> query_compliance_filter_config(AppRef app, State<StateStore> store, State<BlockingGate> local,
                                                        State<Cloud> cloud, Arg<std::string> expected_account,
                                                        Arg<std::string> profile_id, Arg<std::string> mall_id);
// Guarded by expected_account like the filter query. An empty mall_id in the query is refused, and
// the reply is only the "categories" part of the plug-in's answer, not the whole of it.
asio::awaitable<Outcome> query_temu_categories(AppRef app, State<StateStore> store, State<BlockingGate> local,
                                               State<Cloud> cloud, Arg<std::string> expected_account,
                                               Arg<model::CategoryQuery> query);
// The session comes from the caller and goes to the probe as given; the command itself compares no
// account.
asio::awaitable<Outcome> probe_plugin(AppRef app, State<StateStore> store, State<BlockingGate> local,
                                      State<Cloud> cloud, Arg<desktop_core::ConnectionSession> session);

// browser profiles
asio::awaitable<Outcome> browser_management(AppRef app, State<BrowserProfiles> profiles, State<StateStore> store,
                                            State<Cloud> cloud);
asio::awaitable<Outcome> save_browser_profile(AppRef app, State<BrowserProfiles> profiles, State<Cloud> cloud,
                                              Arg<model::ProfileInput> input);
asio::awaitable<Outcome> delete_browser_profile(AppRef app, State<BrowserProfiles> profiles, State<Cloud> cloud,
                                                Arg<std::int64_t> id);

// compliance templates
asio::awaitable<Outcome> cloud_compliance_templates(AppRef app, State<Cloud> cloud, Arg<std::string> expected_account,
                                                    Arg<std::string> shop_id);
// browser launch
asio::awaitable<Outcome> open_browser_profile(AppRef app, State<BrowserProfiles> profiles, State<StateStore> store,
                                              State<Cloud> cloud, Arg<std::int64_t> id, Opt<model::BrowserOpen> intent);
// rules, task photos and WeChat
asio::awaitable<Outcome> cloud_rules(AppRef app, State<Cloud> cloud, Arg<std::string> expected_account,
                                     Arg<model::RuleOperation> operation, Raw raw);
asio::awaitable<Outcome> cloud_save_task_photo(AppRef app, State<Cloud> cloud, Raw body);
asio::awaitable<Outcome> cloud_task_photo_preview(AppRef app, State<Cloud> cloud, State<BlockingGate> local,
                                                  Arg<std::string> expected_account, Arg<std::string> reference);
asio::awaitable<Outcome> create_wechat_binding_qr(AppRef app, State<Cloud> cloud, Opt<bool> replace,
                                                  Opt<bool> profile);
asio::awaitable<Outcome> wechat_binding_status(AppRef app, State<Cloud> cloud, Opt<std::string> watch_id,
                                               Opt<bool> check_following);
asio::awaitable<Outcome> cancel_wechat_binding_switch(AppRef app, State<Cloud> cloud, Arg<std::string> watch_id);
asio::awaitable<Outcome> wechat_report_simulation(AppRef app, State<Cloud> cloud, Arg<std::string> owner,
                                                  Arg<model::SimulationOperation> operation);

// toolbox portal, documents and downloads
asio::awaitable<Outcome> open_toolbox_portal(AppRef app, CallingWindow window, State<Cloud> cloud,
                                             Arg<std::string> expected_account, Arg<model::PortalPage> page);
// Needs neither a login nor the cloud state. Its gate comes from init_toolbox_documents_gate, so
// it has no State argument at all.
asio::awaitable<Outcome> toolbox_documents(AppRef app, Arg<model::DocumentKind> kind);
// The url is not opened as received: it goes through help_document_url first, and only the address
// that returns is opened. If it fails, its error is the reply and nothing opens.
Outcome open_toolbox_article(AppRef app, Arg<std::string> url);
// The caller names a destination instead of sending an address, so the page opened is the one
// destination_url gives for that value.
Outcome open_toolbox_destination(AppRef app, Arg<model::ToolboxDestination> destination);
// For the plug-in the latest version is looked up before the address is built, and a failed lookup
// ends the call with nothing opened. The other kinds skip the lookup and build the address without
// a version.
asio::awaitable<Outcome> open_guide_download(AppRef app, State<Cloud> cloud, Arg<model::DownloadKind> kind,
                                             Opt<model::Browser> browser);

// desktop update
asio::awaitable<Outcome> check_desktop_update(AppRef app);
asio::awaitable<Outcome> install_desktop_update(AppRef app, Arg<std::string> version, Channel progress,
                                                State<StateStore> store, State<Cloud> cloud,
                                                State<BlockingGate> local);

// extension package
asio::awaitable<Outcome> update_extension_package(AppRef app, State<ExtensionPackage> package,
                                                  State<BlockingGate> local, State<StateStore> store,
                                                  State<Cloud> cloud, Arg<model::Browser> browser,
                                                  Arg<std::string> version);
// Reads under the package lock, after any recovery, so a call can change the package folder even
// though it only asks for information.
asio::awaitable<Outcome> extension_package_info(AppRef app, State<ExtensionPackage> package,
                                                State<BlockingGate> local);
// Lists for the current login owner, so it needs a login, and it takes its slot from the gate of
// the profiles state, which is why no local gate is passed.
asio::awaitable<Outcome> extension_package_profiles(AppRef app, State<BrowserProfiles> profiles, State<Cloud> cloud,
                                                    State<ExtensionPackage> package);
// The reply is the version as a plain string. It is the value to hand back to
// update_extension_package, which compares it with a fresh lookup.
asio::awaitable<Outcome> extension_package_latest_version(AppRef app, State<Cloud> cloud,
                                                          Arg<model::Browser> browser);
// Answers directly instead of through a gate, so the folder is opened on the thread that runs the
// command.
Outcome open_extension_package(AppRef app, State<ExtensionPackage> package);

}  // namespace zarn::commands
