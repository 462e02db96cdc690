// The command table against the program's list of 51 commands: every row
// is one of them, with its kind, no name twice, and none of them missing.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "commands/command.hpp"

namespace {

// name -> sync
const std::map<std::string_view, bool>& command_list() {
  // The keys are views of string literals, which live as long as the program. A map drops a
  // repeated key from its initializer without a word, so a name typed twice here shows only as a
  // size below 51.
  static const std::map<std::string_view, bool> list = {
      {"open_toolbox_article", true}, {"open_toolbox_destination", true}, {"record_user_action", false},
      {"check_desktop_update", false}, {"diagnostic_shortcut_available", false}, {"query_temu_plugin", false},
      {"query_compliance_filter_config", false}, {"query_temu_categories", false}, {"desktop_login", false},
      {"desktop_logout", false}, {"desktop_login_status", false}, {"desktop_current_login", false},
      {"desktop_account_action", false}, {"open_toolbox_portal", false}, {"toolbox_documents", false},
      {"open_guide_download", false}, {"cloud_connect", false}, {"cloud_disconnect", false},
      {"cloud_status", false}, {"check_desktop_service", false}, {"list_desktop_release_notes", false},
      {"cloud_account_shops", false}, {"cloud_compliance_templates", false}, {"desktop_data_directory", true},
      {"open_desktop_data_directory", false}, {"set_autostart", false}, {"autostart_enabled", false},
      {"cloud_rules", false}, {"cloud_bind_browser", false}, {"create_wechat_binding_qr", false},
      {"wechat_binding_status", false}, {"cancel_wechat_binding_switch", false}, {"wechat_report_simulation", false},
      {"cloud_save_task_photo", false}, {"cloud_task_photo_preview", false}, {"snapshot", false},
      {"enqueue_sales", false}, {"enqueue_demo", false}, {"probe_plugin", false},
      {"export_task_diagnostics", false}, {"open_task_diagnostics", false}, {"install_desktop_update", false},
      {"save_browser_profile", false}, {"delete_browser_profile", false}, {"browser_management", false},
      {"open_browser_profile", false}, {"update_extension_package", false}, {"extension_package_info", false},
      {"extension_package_profiles", false}, {"extension_package_latest_version", false},
      {"open_extension_package", true}};
  return list;
}

// Works in two directions: each row must be found in the list with the same kind, and the names
// seen must then be as many as the list holds.
TEST(CommandTable, HoldsExactlyTheListedCommandsEachOnceAndOfItsKind) {
  ASSERT_EQ(command_list().size(), 51u);
  std::set<std::string_view> seen;
  for (const auto& row : zarn::commands::command_table()) {
    auto listed = command_list().find(row.name);
    // Fatal, because the next check reads listed->second, which must not be done on the end
    // iterator.
    ASSERT_NE(listed, command_list().end()) << row.name;
    EXPECT_EQ(row.sync, listed->second) << row.name;
    // The bounds are the list's own extremes: "snapshot" has 8 characters and
    // "extension_package_latest_version" has 32.
    EXPECT_GE(row.name.size(), 8u);
    EXPECT_LE(row.name.size(), 32u);
    EXPECT_TRUE(seen.insert(row.name).second) << row.name;
  }
  // The names seen are all from the list by now, so equal sizes mean equal sets; one absent row
  // would give 50 against 51.
  EXPECT_EQ(seen.size(), command_list().size()) << "every listed command has its row";
}

}  // namespace
