// The command table: one row per command whose body exists. A name that is
// not here answers "Command <name> not found".
#include "commands/families.hpp"

namespace zarn::commands {

namespace {

constexpr CommandEntry rows[] = {
    async<&record_user_action>("record_user_action", "app", "action"),
    sync<&desktop_data_directory>("desktop_data_directory", "directory"),
    async<&open_desktop_data_directory>("open_desktop_data_directory", "app", "local", "directory"),
    async<&set_autostart>("set_autostart", "app", "local", "enabled"),
    async<&autostart_enabled>("autostart_enabled", "app", "local"),
    async<&snapshot>("snapshot", "app", "store", "local", "cloud"),
    async<&enqueue_sales>("enqueue_sales", "app", "store", "local", "cloud", "accountId", "subjectId", "shopId", "date"),
    async<&enqueue_demo>("enqueue_demo", "app", "store", "local", "cloud", "subjectId"),
    async<&diagnostic_shortcut_available>("diagnostic_shortcut_available", "app", "window"),
    async<&export_task_diagnostics>("export_task_diagnostics", "app", "window", "local", "directory"),
    async<&open_task_diagnostics>("open_task_diagnostics", "app", "local", "directory"),
    async<&desktop_login>("desktop_login", "app", "cloud", "environment", "phone", "password", "smsCode"),
    async<&desktop_logout>("desktop_logout", "app", "cloud"),
    async<&desktop_login_status>("desktop_login_status", "app", "cloud"),
    async<&desktop_current_login>("desktop_current_login", "app", "cloud"),
    async<&desktop_account_action>("desktop_account_action", "app", "cloud", "environment", "action", "input"),
    async<&check_desktop_service>("check_desktop_service", "app", "cloud"),
    async<&list_desktop_release_notes>("list_desktop_release_notes", "app", "cloud", "page"),
    async<&cloud_status>("cloud_status", "app", "cloud"),
    async<&cloud_connect>("cloud_connect", "app", "cloud"),
    async<&cloud_disconnect>("cloud_disconnect", "app", "cloud"),
    async<&cloud_account_shops>("cloud_account_shops", "app", "cloud"),
    async<&cloud_bind_browser>("cloud_bind_browser", "app", "cloud", "profileId", "expectedAccount", "shops"),
    async<&query_temu_plugin>("query_temu_plugin", "app", "store", "local", "cloud", "profileId", "action"),
    async<&query_compliance_filter_config>("query_compliance_filter_config", "app", "store", "local", "cloud",
                                           "expectedAccount", "profileId", "mallId"),
    async<&query_temu_categories>("query_temu_categories", "app", "store", "local", "cloud", "expectedAccount", "query"),
    async<&probe_plugin>("probe_plugin", "app", "store", "local", "cloud", "session"),
    async<&browser_management>("browser_management", "app", "profiles", "store", "cloud"),
    async<&save_browser_profile>("save_browser_profile", "app", "profiles", "cloud", "input"),
    async<&delete_browser_profile>("delete_browser_profile", "app", "profiles", "cloud", "id"),
};

}  // namespace

std::span<const CommandEntry> command_table() noexcept { return rows; }

}  // namespace zarn::commands
