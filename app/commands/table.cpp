// The command table: one row per command whose body exists. A name that is
// not here answers "Command <name> not found".
#include "commands/families.hpp"

namespace zarn::commands {

namespace {

// A row gives the function, the name the page calls and one key per parameter, in parameter order.
// Parameters filled from the app's own state, such as `app`, `cloud` and `local`, have a key too,
// which keeps the positions lined up: in `cloud_task_photo_preview` the fourth key,
// "expectedAccount", belongs to the fourth parameter, `expected_account`. The keys are plain text,
// so swapping "phone" and "password" would still compile and cross the two values. `sync` wraps a
// function that returns its `Outcome` directly, as `desktop_data_directory` does, and `async` one
// that returns an awaitable.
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
    async<&cloud_rules>("cloud_rules", "app", "cloud", "expectedAccount", "operation", "raw"),
    async<&cloud_save_task_photo>("cloud_save_task_photo", "app", "cloud", "body"),
    async<&cloud_task_photo_preview>("cloud_task_photo_preview", "app", "cloud", "local", "expectedAccount", "reference"),
    async<&create_wechat_binding_qr>("create_wechat_binding_qr", "app", "cloud", "replace", "profile"),
    async<&wechat_binding_status>("wechat_binding_status", "app", "cloud", "watchId", "checkFollowing"),
    async<&cancel_wechat_binding_switch>("cancel_wechat_binding_switch", "app", "cloud", "watchId"),
    async<&wechat_report_simulation>("wechat_report_simulation", "app", "cloud", "owner", "operation"),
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
    async<&cloud_compliance_templates>("cloud_compliance_templates", "app", "cloud", "expectedAccount", "shopId"),
    async<&open_browser_profile>("open_browser_profile", "app", "profiles", "store", "cloud", "id", "intent"),
    async<&open_toolbox_portal>("open_toolbox_portal", "app", "window", "cloud", "expectedAccount", "page"),
    async<&toolbox_documents>("toolbox_documents", "app", "kind"),
    sync<&open_toolbox_article>("open_toolbox_article", "app", "url"),
    sync<&open_toolbox_destination>("open_toolbox_destination", "app", "destination"),
    async<&open_guide_download>("open_guide_download", "app", "cloud", "kind", "browser"),
    async<&check_desktop_update>("check_desktop_update", "app"),
    async<&install_desktop_update>("install_desktop_update", "app", "version", "progress", "store", "cloud", "local"),
    async<&update_extension_package>("update_extension_package", "app", "package", "local", "store", "cloud", "browser", "version"),
    async<&extension_package_info>("extension_package_info", "app", "package", "local"),
    async<&extension_package_profiles>("extension_package_profiles", "app", "profiles", "cloud", "package"),
    async<&extension_package_latest_version>("extension_package_latest_version", "app", "cloud", "browser"),
    sync<&open_extension_package>("open_extension_package", "app", "package"),
};

}  // namespace

// The one way to `rows` from other files, as the array itself is local to this one. The span takes
// its length from the array, so a new row needs no count changed by hand, and it stays valid for
// the whole run because the array is static. `invoke_handler` walks it from the front and stops at
// the first equal name: the order of rows does not matter as long as names are unique, but a
// second row with the same name would not be reached. Names and keys are matched by exact text, so
// a renamed one must change in the page too.
std::span<const CommandEntry> command_table() noexcept { return rows; }

}  // namespace zarn::commands
