// Which folder each of the owner's managed Chrome and Edge profiles loads
// the managed extension from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/browser_records.hpp"
#include "package/extension_package.hpp"
#include "profiles/browser_profiles.hpp"
#include "shopdesk/build_settings.hpp"

namespace zarn::app {

// `directory_version` is set only for a drag-installed extension whose
// folder holds a package of ours.
model::ExtensionSource profile_extension_source(const std::filesystem::path& user_data_folder,
                                                const std::filesystem::path& current_folder,
                                                std::optional<std::string>& directory_version);
PackageResult<std::vector<model::ExtensionProfileStatus>> list_extension_package_profiles(
    const BrowserProfiles& profiles, std::string_view owner_key, const ExtensionPackage& package);

}  // namespace zarn::app
