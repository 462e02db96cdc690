// The first preference file that has an entry for the extension decides;
// a file that is missing is passed over, one that cannot be read or parsed
// only matters when no file has an entry ("unknown" rather than "missing",
// since the browser may well have the extension).
#include "profiles/extension_state.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "desktop_core/json.hpp"
#include "platform/file.hpp"
#include "shopdesk/build_settings.hpp"

namespace zarn::app {

namespace {

using Outcome = ExtensionPreferences::Outcome;
using Json = nlohmann::json;

constexpr std::array<std::string_view, 2> preference_files{"Secure Preferences", "Preferences"};

// Each field may be absent, and a field that is present can only refuse: "state" has to be the
// integer 1, and "disable_reasons" has to be 0 or an empty array. So
// {"state":1,"disable_reasons":[]} and {} both count as enabled, while
// {"state":1,"disable_reasons":[1]} does not.
bool counts_as_enabled(const Json& entry) {
  if (const auto state = entry.find("state"); state != entry.end())
    if (!state->is_number_integer() || *state != 1) return false;
  if (const auto reasons = entry.find("disable_reasons"); reasons != entry.end()) {
    const bool none = (reasons->is_number_integer() && *reasons == 0) || (reasons->is_array() && reasons->empty());
    if (!none) return false;
  }
  return true;
}

// The result points into the document, so it must not outlive it. An entry that is not an object
// is treated like no entry, which lets the search go on to the next file.
const Json* entry_of(const Json& document, std::string_view extension_id) {
  const Json* entry = desktop_core::json::find_path(document, {"extensions", "settings", extension_id});
  return entry && entry->is_object() ? entry : nullptr;
}

}  // namespace

ExtensionPreferences read_extension_preferences(const std::filesystem::path& user_data_folder,
                                                std::string_view extension_id) {
  const auto profile = user_data_folder / "Default";
  bool met_unreadable = false;
  for (const auto name : preference_files) {
    auto bytes = platform::read_file(profile / name);
    if (!bytes) {
      if (bytes.error().kind != platform::IoKind::NotFound) met_unreadable = true;
      continue;
    }
    const auto document = desktop_core::json::parse(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), {.skip_byte_order_mark = true});
    if (!document) {
      met_unreadable = true;
      continue;
    }
    const Json* entry = entry_of(*document, extension_id);
    if (!entry) continue;
    // A disabled entry ends the search; a later file is not asked for a second opinion.
    if (!counts_as_enabled(*entry)) return {Outcome::Disabled, {}};
    // The joined folder follows the rules of path's operator/: a relative "abc/1.0_0" becomes
    // Default/Extensions/abc/1.0_0, while an absolute path replaces everything to its left and is
    // kept whole.
    const auto path = entry->find("path");
    if (path != entry->end() && path->is_string() && !path->get_ref<const std::string&>().empty())
      return {Outcome::Enabled, profile / "Extensions" / path->get<std::string>()};
    // Enabled but without a usable path: the folder cannot be named, so the answer is the
    // uncertain one.
    return {Outcome::Unreadable, {}};
  }
  return {met_unreadable ? Outcome::Unreadable : Outcome::Missing, {}};
}

model::OfficialPluginStatus extension_install_state(const std::filesystem::path& user_data_folder) {
  using Status = model::OfficialPluginStatus;
  const auto found = read_extension_preferences(user_data_folder, shopdesk::build::official_extension_id);
  switch (found.outcome) {
    case Outcome::Disabled: return Status::Disabled;
    case Outcome::Missing: return Status::Missing;
    case Outcome::Unreadable: return Status::Unknown;
    case Outcome::Enabled: break;
  }
  // An enabled entry can outlive its files, so the manifest must also be there as a regular file.
  // NotADirectory proves that it cannot exist; other errors prove nothing and give Unknown.
  const auto manifest = platform::entry_kind(found.folder / "manifest.json");
  if (!manifest)
    return manifest.error().kind == platform::IoKind::NotADirectory ? Status::Missing : Status::Unknown;
  return *manifest == platform::EntryKind::Regular ? Status::Enabled : Status::Missing;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a == b) return true;
  // Only reached when the spellings differ. Both paths must resolve, so two paths that fail to
  // resolve are not equal.
  const auto left = platform::canonicalize(a);
  const auto right = platform::canonicalize(b);
  return left && right && *left == *right;
}

}  // namespace zarn::app
