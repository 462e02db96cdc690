// What a profile's own preference files say about one extension: whether
// the browser has it enabled and from which folder. Chromium keeps this in
// "Secure Preferences" and "Preferences" inside the profile folder
// "Default" of the user-data folder; reading never fails, every problem is
// one of the outcomes.
#pragma once

#include <filesystem>
#include <string_view>

#include "model/browser_records.hpp"

namespace zarn::app {

struct ExtensionPreferences {
  enum class Outcome { Enabled, Disabled, Missing, Unreadable };
  Outcome outcome = Outcome::Missing;
  std::filesystem::path folder;  // with Enabled: the extension's folder
};

ExtensionPreferences read_extension_preferences(const std::filesystem::path& user_data_folder,
                                                std::string_view extension_id);
// The managed (official) extension's install state in the folder.
model::OfficialPluginStatus extension_install_state(const std::filesystem::path& user_data_folder);
// Equal component by component, or naming the same existing file.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace zarn::app
