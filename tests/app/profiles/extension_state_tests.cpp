// The managed extension's state as a profile's preference files tell it,
// over small user-data folders written per case.
#include <gtest/gtest.h>

#include <fstream>

#include "deep_json.hpp"
#include "profiles/extension_state.hpp"
#include "shopdesk/build_settings.hpp"
#include "temp_state.hpp"

namespace {

namespace fs = std::filesystem;
using model::OfficialPluginStatus;
using zarn::app::extension_install_state;

const std::string official_id(shopdesk::build::official_extension_id);

// An output stream creates no folders, so the parents come first. An existing file is emptied and
// rewritten, and the stream is a temporary, so the text is on file before the function returns.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A preference document with one entry for `key` (the managed id unless given).
std::string prefs_with(const std::string& entry, const std::string& key = official_id) {
  // The entry goes in as raw JSON, neither quoted nor checked, so it must be a complete value such
  // as {"state":0}; the key gets its quotes from the pieces around it.
  return R"({"extensions":{"settings":{")" + key + R"(":)" + entry + "}}}";
}

// The document with one more member that makes it `depth` levels deep.
std::string deep(std::string document, std::size_t depth) {
  // Inserting before the last character puts the member beside "extensions", so the document must
  // end in the brace of a non-empty object. That object counts as one level, hence depth - 1: for
  // 129 it holds 128 nested arrays. The entry stays whole, so depth alone decides whether the file
  // reads.
  document.insert(document.size() - 1, R"(,"deep":)" + test_support::nested(depth - 1, test_support::Nesting::Arrays));
  return document;
}

enum class Ext { None, WithManifest, NoManifest, ManifestFolder, ManifestLink };

// An empty optional means that the file is not written, which differs from a file with bad
// content: with both empty not even the Default folder exists.
struct PrefCase {
  std::string name;
  std::optional<std::string> secure;  // "Secure Preferences"
  std::optional<std::string> prefs;   // "Preferences"
  Ext extension;                      // what lies at <root>/ext
  OfficialPluginStatus expected;
};

class ExtensionState : public ::testing::Test {
 protected:
  fs::path user_data() const { return home.root() / "profile"; }
  fs::path extension_folder() const { return home.root() / "ext"; }
  void arrange(const PrefCase& c) {
    // All cases of the table share one home, so what the case before left must go first.
    // remove_all accepts a path that does not exist, which covers the first case.
    fs::remove_all(user_data());
    fs::remove_all(extension_folder());
    if (c.secure) write(user_data() / "Default" / "Secure Preferences", *c.secure);
    if (c.prefs) write(user_data() / "Default" / "Preferences", *c.prefs);
    const auto manifest = extension_folder() / "manifest.json";
    switch (c.extension) {
      case Ext::None: break;
      case Ext::WithManifest: write(manifest, "{}"); break;
      case Ext::NoManifest: fs::create_directories(extension_folder()); break;
      case Ext::ManifestFolder: fs::create_directories(manifest); break;
      case Ext::ManifestLink:
        // The link's target is a real file, so the Missing expected for this case comes from the
        // manifest being a link and not from a dangling one.
        write(home.root() / "elsewhere.json", "{}");
        fs::create_directories(extension_folder());
        fs::create_symlink(home.root() / "elsewhere.json", manifest);
        break;
    }
  }
  // The member comes without braces so that cases can put others before it. The folder's text is
  // not escaped, so it must hold no quotes or backslashes.
  std::string at_ext() const { return R"("path":")" + extension_folder().string() + R"(")"; }

  test_support::TempHome home;
};

// The expected values show the order of decisions: a secure entry is taken first, Preferences
// serves when the secure file does not read, no entry for the managed id gives Missing, and an
// entry without a usable path gives Unknown.
TEST_F(ExtensionState, PreferenceFilesDecideTheInstallState) {
  using S = OfficialPluginStatus;
  const auto enabled = "{\"state\":1," + at_ext() + "}";
  const std::vector<PrefCase> cases = {
      {"no Default folder", std::nullopt, std::nullopt, Ext::WithManifest, S::Missing},
      {"secure entry wins over a disabled one", prefs_with(enabled), prefs_with(R"({"state":0})"), Ext::WithManifest,
       S::Enabled},
      {"only an invalid Preferences", std::nullopt, "{not json", Ext::WithManifest, S::Unknown},
      {"invalid secure file, entry in Preferences", "{", prefs_with(enabled), Ext::WithManifest, S::Enabled},
      {"disable_reasons [1]", std::nullopt, prefs_with("{\"disable_reasons\":[1]," + at_ext() + "}"),
       Ext::WithManifest, S::Disabled},
      {"disable_reasons 0 and state 1", std::nullopt,
       prefs_with("{\"disable_reasons\":0,\"state\":1," + at_ext() + "}"), Ext::WithManifest, S::Enabled},
      {"disable_reasons [] and state 1", std::nullopt,
       prefs_with("{\"disable_reasons\":[],\"state\":1," + at_ext() + "}"), Ext::WithManifest, S::Enabled},
      {"state 0", prefs_with("{\"state\":0," + at_ext() + "}"), std::nullopt, Ext::WithManifest, S::Disabled},
      {"state 1.0 is not the integer 1", prefs_with("{\"state\":1.0," + at_ext() + "}"), std::nullopt,
       Ext::WithManifest, S::Disabled},
      {"neither state nor reasons", std::nullopt, prefs_with("{" + at_ext() + "}"), Ext::WithManifest, S::Enabled},
      {"entry without a path", std::nullopt, prefs_with(R"({"state":1})"), Ext::WithManifest, S::Unknown},
      {"entry with an empty path", std::nullopt, prefs_with(R"({"state":1,"path":""})"), Ext::WithManifest,
       S::Unknown},
      {"folder without manifest", std::nullopt, prefs_with(enabled), Ext::NoManifest, S::Missing},
      {"manifest is a folder", std::nullopt, prefs_with(enabled), Ext::ManifestFolder, S::Missing},
      {"manifest is a link", std::nullopt, prefs_with(enabled), Ext::ManifestLink, S::Missing},
      {"extension folder gone", std::nullopt, prefs_with(enabled), Ext::None, S::Missing},
      {"only another extension", std::nullopt, prefs_with(enabled, "abcdefghijklmnopabcdefghijklmnop"),
       Ext::WithManifest, S::Missing},
      {"settings not an object", std::nullopt, R"({"extensions":{"settings":[1]}})", Ext::WithManifest, S::Missing},
      {"files without entries", R"({"extensions":{}})", "{}", Ext::WithManifest, S::Missing},
      // A file nested past the readers' bound does not read, whatever entry it holds.
      {"secure file nested 129 deep, entry in Preferences", deep(prefs_with(R"({"state":0})"), 129),
       prefs_with(enabled), Ext::WithManifest, S::Enabled},
      {"only a Preferences nested 200,000 deep", std::nullopt, deep(prefs_with(enabled), 200'000), Ext::WithManifest,
       S::Unknown},
      {"Preferences nested 128 deep", std::nullopt, deep(prefs_with(enabled), 128), Ext::WithManifest, S::Enabled},
  };
  for (const auto& c : cases) {
    arrange(c);
    EXPECT_EQ(extension_install_state(user_data()), c.expected) << c.name;
  }
}

TEST_F(ExtensionState, RelativePathIsUnderTheProfilesExtensionsFolder) {
  // The relative path is resolved against Default/Extensions. With no manifest there yet the
  // answer is Missing; adding that one file below turns it to Enabled, which ties the result to
  // this exact location.
  write(user_data() / "Default" / "Preferences", prefs_with(R"({"state":1,"path":")" + official_id + R"(/1.2.0_0"})"));
  EXPECT_EQ(extension_install_state(user_data()), OfficialPluginStatus::Missing);
  write(user_data() / "Default" / "Extensions" / official_id / "1.2.0_0" / "manifest.json", "{}");
  EXPECT_EQ(extension_install_state(user_data()), OfficialPluginStatus::Enabled);
  const auto read = zarn::app::read_extension_preferences(user_data(), official_id);
  EXPECT_EQ(read.outcome, zarn::app::ExtensionPreferences::Outcome::Enabled);
  EXPECT_EQ(read.folder, user_data() / "Default" / "Extensions" / official_id / "1.2.0_0");
}

TEST_F(ExtensionState, SamePathComparesNamesThenTheFilesTheyReach) {
  const auto real = home.root() / "package" / "current";
  fs::create_directories(real);
  fs::create_directory_symlink(real, home.root() / "link");
  EXPECT_TRUE(zarn::app::same_path(real, real));
  // Neither path exists, so equal names alone must be enough.
  EXPECT_TRUE(zarn::app::same_path(home.root() / "missing" / "x", home.root() / "missing" / "x"));
  EXPECT_TRUE(zarn::app::same_path(home.root() / "link", real));
  // A path compares element by element and keeps the "." as an element, so these two differ as
  // written though they name one folder.
  EXPECT_TRUE(zarn::app::same_path(home.root() / "package" / "." / "current", real));
  EXPECT_FALSE(zarn::app::same_path(home.root() / "package", real));
  // One side does not exist, so there is nothing to compare it by and the answer is a plain false.
  EXPECT_FALSE(zarn::app::same_path(home.root() / "missing", real));
}

}  // namespace
