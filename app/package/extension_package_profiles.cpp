// The owner's Chrome and Edge profiles with where each loads the managed
// extension from, judged against the package folder in use. It only reads:
// the profile database and the profiles' preference files, never the lock.
#include "package/extension_package_profiles.hpp"

#include "desktop_core/sqlite.hpp"
#include "profiles/extension_state.hpp"

namespace zarn::app {

namespace fs = std::filesystem;

// The preference lookup settles the disabled, missing and unreadable cases by itself. Only an
// enabled extension is judged by its folder, and there the first match wins: managed, then
// drag-installed, then external.
model::ExtensionSource profile_extension_source(const fs::path& user_data_folder, const fs::path& current_folder,
                                                std::optional<std::string>& directory_version) {
  using Source = model::ExtensionSource;
  const auto found = read_extension_preferences(user_data_folder, shopdesk::build::official_extension_id);
  switch (found.outcome) {
    case ExtensionPreferences::Outcome::Disabled: return Source::Disabled;
    case ExtensionPreferences::Outcome::Missing: return Source::Missing;
    case ExtensionPreferences::Outcome::Unreadable: return Source::Unknown;
    case ExtensionPreferences::Outcome::Enabled: break;
  }
  if (same_path(found.folder, current_folder)) return Source::Managed;
  // The folder must sit directly inside UnpackedExtensions; one level deeper falls through to
  // External. A folder without a parent cannot match and skips the comparison.
  if (found.folder.has_parent_path() &&
      same_path(found.folder.parent_path(), user_data_folder / "Default" / "UnpackedExtensions")) {
    // A folder whose manifest fails the check is still reported as drag-installed, just without a
    // version.
    if (auto manifest = check_extension_manifest(found.folder)) directory_version = std::move(manifest->version);
    return Source::DragInstalled;
  }
  return Source::External;
}

// Builds the list newest profile first. A database failure at any row discards what was gathered,
// so the caller gets the whole list or the error text; an owner without matching rows gets an
// empty list.
PackageResult<std::vector<model::ExtensionProfileStatus>> list_extension_package_profiles(
    const BrowserProfiles& profiles, std::string_view owner_key, const ExtensionPackage& package) {
  const auto failed = [] { return std::unexpected(std::string(browser_profiles_failed_text)); };
  // A read-only open neither creates nor migrates the database, so a missing file is a failure
  // here, not an empty list.
  auto db = open_browser_profiles_read_only(profiles);
  if (!db) return failed();
  auto select = db->prepare(
      "SELECT id, browser, account_label, profile_revision FROM browser_profile "
      "WHERE owner_key=:owner AND browser IN ('chrome', 'edge') ORDER BY id DESC");
  if (!select || !select->bind_named({{":owner", owner_key}})) return failed();
  const auto current = current_package_folder(package.package_folder);
  std::vector<model::ExtensionProfileStatus> statuses;
  for (;;) {
    auto row = select->next_row<std::int64_t, std::string, std::string, std::int64_t>();
    if (!row) return failed();
    // Two levels to tell apart: an empty `row` is a read error, an empty `*row` is the normal end.
    if (!*row) break;
    auto& [id, browser, label, revision] = **row;
    // Declared inside the loop so that one profile's version cannot carry over to the next.
    std::optional<std::string> directory_version;
    const auto source =
        profile_extension_source(browser_profile_directory(profiles, id, revision), current, directory_version);
    model::ExtensionProfileStatus status{.id = id,
                                         .browser = std::move(browser),
                                         .account_label = std::move(label),
                                         .source = source,
                                         .directory_version = std::move(directory_version)};
    statuses.push_back(std::move(status));
  }
  return statuses;
}

}  // namespace zarn::app
