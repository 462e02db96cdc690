// A profile's preference files as the extension state and the launch read
// them. Input: the "Secure Preferences" text, then optionally a line
// "#Preferences" and the "Preferences" text; a file whose text is "-" is
// left out. Checks: a file without the extension's id never makes it
// enabled or disabled; an enabled extension has a folder inside the
// profile's Extensions folder unless its entry names an absolute one; the
// install state follows the outcome; reading writes nothing.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "profiles/extension_state.hpp"
#include "shopdesk/build_settings.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using Outcome = zarn::app::ExtensionPreferences::Outcome;
using Status = model::OfficialPluginStatus;

constexpr std::string_view second_file_line = "\n#Preferences\n";

void place(const fs::path& file, std::string_view text) {
  std::error_code error;
  fs::remove(file, error);
  if (text == "-") return;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::size_t entries_in(const fs::path& folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(folder)) ++count;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  const auto split = input.find(second_file_line);
  const std::string_view secure = input.substr(0, split);
  const std::string_view plain = split == std::string_view::npos ? "-" : input.substr(split + second_file_line.size());

  static const fs::path user_data = fuzz::private_folder() / "user-data";
  const fs::path profile = user_data / "Default";
  fs::create_directories(profile);
  place(profile / "Secure Preferences", secure);
  place(profile / "Preferences", plain);
  const std::size_t before = entries_in(user_data);

  const std::string_view id = shopdesk::build::official_extension_id;
  const auto found = zarn::app::read_extension_preferences(user_data, id);
  const auto again = zarn::app::read_extension_preferences(user_data, id);
  fuzz::require(found.outcome == again.outcome && found.folder == again.folder, "two readings differ");
  if (input.find(id) == std::string_view::npos)
    fuzz::require(found.outcome == Outcome::Missing || found.outcome == Outcome::Unreadable,
                  "files without the extension's id decide its state");
  if (found.outcome == Outcome::Enabled) {
    fuzz::require(!found.folder.empty(), "an enabled extension without a folder");
    fuzz::require(fuzz::inside(found.folder, profile / "Extensions") || found.folder.is_absolute(),
                  "an enabled extension's folder is neither in Extensions nor absolute");
  } else {
    fuzz::require(found.folder.empty(), "a folder for an extension that is not enabled");
  }

  const auto status = zarn::app::extension_install_state(user_data);
  switch (found.outcome) {
    case Outcome::Disabled:
      fuzz::require(status == Status::Disabled, "a disabled extension has another install state");
      break;
    case Outcome::Missing:
      fuzz::require(status == Status::Missing, "a missing extension has another install state");
      break;
    case Outcome::Unreadable:
      fuzz::require(status == Status::Unknown, "unreadable preferences give a known install state");
      break;
    case Outcome::Enabled:
      fuzz::require(status != Status::Disabled, "an enabled extension counts as disabled");
      break;
  }
  fuzz::require(entries_in(user_data) == before, "reading the preferences changed the profile folder");
  return 0;
}
