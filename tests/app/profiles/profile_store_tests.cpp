// The profile store over a private data folder: migration of an older file
// (and the host's lookup on it), the checks and labels of a save, kind
// changes, legacy claims, owner scoping and secrets at rest.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "desktop_core/browser_login.hpp"
#include "desktop_core/secret.hpp"
#include "native_host/browser.hpp"
#include "platform/path_text.hpp"
#include "profiles/browser_profiles.hpp"
#include "shopdesk/build_settings.hpp"
#include "temp_state.hpp"

namespace {

namespace sql = desktop_core::sql;
using model::Browser;
using model::ProfileInput;
using zarn::app::BrowserProfiles;

constexpr std::string_view store_owner = "https://multistore.example|42";
constexpr std::string_view other_owner = "https://multistore.example|77";

// A row without its two encrypted blobs. An empty owner_key marks a row nobody has claimed yet.
// The defaulted comparison covers all six fields, so one EXPECT_EQ can show that a refused edit
// left them alone.
struct StoreRow {
  std::int64_t id = 0;
  std::string browser;
  std::string label;
  std::int64_t revision = 0;
  std::optional<std::string> owner_key;
  std::optional<std::string> profile_id;
  friend bool operator==(const StoreRow&, const StoreRow&) = default;
};

class ProfileStore : public test_support::StateFixture {
 protected:
  void SetUp() override {
    // The base comes first because store_.path is read on the next line. That line only builds the
    // state: the database file does not exist until something opens it for writing.
    StateFixture::SetUp();
    profiles = zarn::app::browser_profiles_state(store_.path.parent_path());
  }

  // This opens the file past the store's own open functions, so it neither migrates nor creates
  // tables. The create flag lets write_six_column_file start with no file.
  sql::Connection raw() {
    auto db = sql::Connection::open(profiles.database_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 5000);
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
  }

  std::vector<StoreRow> rows() {
    auto db = raw();
    auto select = db.prepare(
        "SELECT id, browser, account_label, profile_revision, owner_key, profile_id FROM browser_profile ORDER BY id");
    std::vector<StoreRow> out;
    if (!select) return out;  // no table yet
    while (true) {
      auto row = select->next_row<std::int64_t, std::string, std::string, std::int64_t, std::optional<std::string>,
                                  std::optional<std::string>>();
      EXPECT_TRUE(row.has_value());
      if (!row || !*row) break;
      auto& [id, browser, label, revision, owner_key, profile_id] = **row;
      out.push_back({id, browser, label, revision, owner_key, profile_id});
    }
    return out;
  }

  // An absent id records a failure and returns a row with id 0 and empty optionals, so a caller
  // must know that the row is there before it unwraps profile_id.
  StoreRow row(std::int64_t id) {
    for (auto& r : rows())
      if (r.id == id) return r;
    ADD_FAILURE() << "no row " << id;
    return {};
  }

  zarn::app::ProfileResult<std::int64_t> save(std::optional<std::int64_t> id, Browser browser, std::string account,
                                              std::string password, std::string_view as = store_owner) {
    return zarn::app::upsert_browser_profile(profiles, as,
                                             ProfileInput{id, browser, std::move(account), std::move(password)});
  }

  // A failed save gives 0, which no row has, since the ids of a fresh AUTOINCREMENT table start at
  // 1.
  std::int64_t saved(Browser browser, std::string account, std::string password) {
    auto id = save(std::nullopt, browser, std::move(account), std::move(password));
    EXPECT_TRUE(id.has_value()) << id.error();
    return id.value_or(0);
  }

  // SQLite binds values and not table names, so the name is joined into the text. A failed read
  // gives -1, which keeps it apart from an empty table.
  std::int64_t count(std::string_view table) {
    auto db = raw();
    auto select = db.prepare("SELECT count(*) FROM " + std::string(table));
    auto row = select->next_row<std::int64_t>();
    return row && *row ? std::get<0>(**row) : -1;
  }

  std::string file_bytes() {
    std::ifstream in(profiles.database_path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::vector<std::uint8_t> blob(std::string_view plain) { return *desktop_core::protect_with_dpapi(plain); }

  // A file as written before rows had owners: six columns, two rows.
  void write_six_column_file() {
    auto db = raw();
    ASSERT_TRUE(db.exec("CREATE TABLE browser_profile (id INTEGER PRIMARY KEY AUTOINCREMENT, browser TEXT NOT NULL, "
                        "account_label TEXT NOT NULL, account_blob BLOB NOT NULL, password_blob BLOB NOT NULL, "
                        "profile_revision INTEGER NOT NULL DEFAULT 1)"));
    auto insert = db.prepare("INSERT INTO browser_profile (browser, account_label, account_blob, password_blob) "
                             "VALUES (:browser, :label, :account, :password)");
    // The migration test depends on these plain values: saving with "old-pass" claims row 1, while
    // "x" differs from the password it tries on row 2.
    const auto a1 = blob("13812345678"), p1 = blob("old-pass"), a2 = blob("ops@shop.example"), p2 = blob("x");
    ASSERT_TRUE(insert->bind_named({{":browser", "chrome"}, {":label", "*******5678"}, {":account", a1}, {":password", p1}}));
    ASSERT_TRUE(insert->run());
    // A statement that has run must be reset before SQLite accepts new bindings. All four
    // parameters are bound again, so no value of the first row carries over.
    insert->reset();
    ASSERT_TRUE(insert->bind_named({{":browser", "edge"}, {":label", "o***@***"}, {":account", a2}, {":password", p2}}));
    ASSERT_TRUE(insert->run());
  }

  std::vector<std::string> columns() {
    auto db = raw();
    auto info = db.prepare("PRAGMA table_info(browser_profile)");
    std::vector<std::string> names;
    while (*info->step()) names.push_back(*info->column_text(1));
    return names;
  }

  BrowserProfiles profiles;
};

// An empty optional is no match. The 4 that opens the third group is the version, and 8, 9, a or b
// at the head of the fourth is the variant; capital letters fail.
bool is_lower_v4_uuid(const std::optional<std::string>& text) {
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return text && std::regex_match(*text, form);
}

// One old file goes through migration, a second opening, a claim and a near miss. The steps build
// on each other: the old rows have ids 1 and 2, which later lines name directly.
TEST_F(ProfileStore, OlderFileIsMigratedOnceAndTheHostReadsIt) {
  write_six_column_file();
  ASSERT_TRUE(zarn::app::init_browser_profiles(profiles));

  EXPECT_EQ(columns(), (std::vector<std::string>{"id", "browser", "account_label", "account_blob", "password_blob",
                                                 "profile_revision", "owner_key", "profile_id"}));
  const auto migrated = rows();
  ASSERT_EQ(migrated.size(), 2u);
  EXPECT_TRUE(is_lower_v4_uuid(migrated[0].profile_id)) << migrated[0].profile_id.value_or("<null>");
  EXPECT_TRUE(is_lower_v4_uuid(migrated[1].profile_id)) << migrated[1].profile_id.value_or("<null>");
  EXPECT_NE(migrated[0].profile_id, migrated[1].profile_id);
  EXPECT_FALSE(migrated[0].owner_key);
  EXPECT_FALSE(migrated[1].owner_key);

  ASSERT_TRUE(zarn::app::open_browser_profiles_db(profiles));
  // The whole rows are compared, so an opening that handed out fresh identities to rows that
  // already have one would be caught here.
  EXPECT_EQ(rows(), migrated) << "a second open changes nothing";
  EXPECT_EQ(columns().size(), 8u);

  // The host maps a folder only to an owned row.
  const auto folder = zarn::app::browser_profile_directory(profiles, 1, 1);
  // The folder is made first so that the empty answer below comes from the row having no owner and
  // not from an absent folder.
  std::filesystem::create_directories(folder);
  EXPECT_FALSE(native_host::find_managed_profile(store_.path, folder));

  // A matching save claims the first row, which keeps its identity.
  EXPECT_EQ(save(std::nullopt, Browser::Chrome, " 13812345678 ", "old-pass").value_or(0), 1);
  const auto claimed = row(1);
  EXPECT_EQ(claimed.owner_key, std::string(store_owner));
  EXPECT_EQ(claimed.profile_id, migrated[0].profile_id);
  EXPECT_EQ(claimed.revision, 1);
  EXPECT_EQ(native_host::find_managed_profile(store_.path, folder),
            (native_host::ManagedProfile{*migrated[0].profile_id, "chrome"}));
  EXPECT_EQ(rows().size(), 2u) << "no row inserted";

  // Same kind, label and account but another password: a row of its own.
  EXPECT_EQ(save(std::nullopt, Browser::Edge, "ops@shop.example", "other").value_or(0), 3);
  EXPECT_FALSE(row(2).owner_key);
}

TEST_F(ProfileStore, MissingFileFailsReadOnlyAndIsCreatedCurrentOnFirstWrite) {
  EXPECT_EQ(zarn::app::open_browser_profiles_read_only(profiles).error(), zarn::app::browser_profiles_failed_text);
  EXPECT_FALSE(std::filesystem::exists(profiles.database_path));
  ASSERT_TRUE(zarn::app::open_browser_profiles_db(profiles));
  EXPECT_EQ(columns().size(), 8u);
  EXPECT_TRUE(zarn::app::open_browser_profiles_read_only(profiles));
}

TEST_F(ProfileStore, AnUnusableFileAnswersTheStoresOneText) {
  std::filesystem::create_directories(profiles.database_path);  // a folder where the file belongs
  // SQLite cannot open a directory as a database, so all five entry points, reading or writing,
  // must turn that failure into the same text.
  EXPECT_EQ(zarn::app::init_browser_profiles(profiles).error(), zarn::app::browser_profiles_failed_text);
  EXPECT_EQ(save(std::nullopt, Browser::Chrome, "13812345678", "pw").error(), zarn::app::browser_profiles_failed_text);
  EXPECT_EQ(zarn::app::remove_browser_profile(profiles, store_owner, 1).error(), zarn::app::browser_profiles_failed_text);
  EXPECT_EQ(zarn::app::list_browser_profiles(profiles, store_owner, {}).error(), zarn::app::browser_profiles_failed_text);
  EXPECT_EQ(zarn::app::browser_profile_exists(profiles, store_owner, "x").error(), zarn::app::browser_profiles_failed_text);
}

TEST_F(ProfileStore, UnreadablePluginPortsFailTheListingBeforeTheProfiles) {
  ASSERT_TRUE(zarn::app::init_browser_profiles(profiles));
  // The parent folder is absent too, so no state database can be opened or created there. The
  // profile store has just been set up, which leaves the port lookup as the cause; the last line
  // repeats the call with the fixture's own state file.
  const auto no_state = home_.root() / "absent" / "state.sqlite3";
  EXPECT_EQ(zarn::app::load_browser_management(no_state, profiles, store_owner).error(),
            zarn::app::plugin_ports_unreadable_text);
  EXPECT_TRUE(zarn::app::load_browser_management(store_.path, profiles, store_owner));
}

TEST_F(ProfileStore, StartUpEmptiesTicketsAndPrefillRequests) {
  ASSERT_TRUE(zarn::app::init_browser_profiles(profiles));
  const auto id = saved(Browser::Chrome, "13812345678", "pw");
  const auto profile_id = *row(id).profile_id;
  {
    auto db = raw();
    ASSERT_TRUE(desktop_core::issue_login_ticket(db, store_owner, profile_id, now() + 100));
    ASSERT_TRUE(desktop_core::schedule_login_prefill(db, store_owner, profile_id, now() + 100));
  }
  // Without a count of 1 here, the zero below would prove nothing. The second init stands for a
  // restart on the same file.
  ASSERT_EQ(count("browser_login_ticket"), 1);
  ASSERT_TRUE(zarn::app::init_browser_profiles(profiles));
  // Since count() gives -1 for a failed read, 0 means a table that is still readable and empty.
  EXPECT_EQ(count("browser_login_ticket"), 0);
  EXPECT_EQ(count("browser_prefill_request"), 0);
}

struct SaveCase {
  std::string account;
  std::string password;
  std::string expected;  // the stored label, or the error text
};

TEST_F(ProfileStore, NewProfilesAreCheckedAndLabelled) {
  const std::string invalid(zarn::app::invalid_account_text);
  // "@shop.example" has 13 bytes and 241 + 13 = 254, the longest address the table accepts; the
  // case with one more m has 255 and is refused.
  const std::string long_local(241, 'm');  // with "@shop.example" 254 bytes
  // Phone numbers pass with 7 to 15 digits; a leading plus and blanks around them do not count.
  // The label has seven stars and the last four digits whatever the length: 1234567 gives
  // *******4567. A mail label keeps the first character, a whole one even when it takes several
  // bytes, but a one-character name is hidden entirely. With both fields empty the account error
  // wins.
  const std::vector<SaveCase> cases = {
      {" 13812345678 ", "pw", "*******5678"},
      {"+8613812345678", "pw", "*******5678"},
      {"\u3000 13812345678\u3000", "pw", "*******5678"},
      {"1234567", "pw", "*******4567"},
      {"123456789012345", "pw", "*******2345"},
      {"+123456", "pw", invalid},
      {"123456", "pw", invalid},
      {"1234567890123456", "pw", invalid},
      {"138 1234 5678", "pw", invalid},
      {"138-1234-5678", "pw", invalid},
      {"13812345678x", "pw", invalid},
      {"alice@shop.example.com", "pw", "a***@***"},
      {"\talice@shop.example\n", "pw", "a***@***"},
      {"a@shop.example", "pw", "****@***"},
      {"张三@shop.example", "pw", "张***@***"},
      {long_local + "@shop.example", "pw", "m***@***"},
      {long_local + "m@shop.example", "pw", invalid},
      {"alice@shopexample", "pw", invalid},
      {"alice@.shop.example", "pw", invalid},
      {"alice@shop..example", "pw", invalid},
      {"alice@shop.example.", "pw", invalid},
      {"@shop.example", "pw", invalid},
      {"a@b@shop.example", "pw", invalid},
      {"ali ce@shop.example", "pw", invalid},
      {"alice@shop\x01.example", "pw", invalid},
      {"", "pw", invalid},
      {"   ", "pw", invalid},
      {"", "", invalid},
      {"13812345678", std::string(1024, 'p'), "*******5678"},
      {"13812345678", std::string(1025, 'p'), "密码过长。"},
      {"13812345678", "", "请填写此 Temu 账号对应的密码。"},
  };
  for (const auto& c : cases) {
    // The cases share one store and their rows pile up, so the count is taken anew before each
    // save.
    const auto before = rows().size();
    auto id = save(std::nullopt, Browser::Chrome, c.account, c.password);
    if (id) {
      EXPECT_EQ(row(*id).label, c.expected) << "account \"" << c.account << "\"";
    } else {
      EXPECT_EQ(id.error(), c.expected) << "account \"" << c.account << "\"";
      EXPECT_EQ(rows().size(), before) << "a refused save writes nothing";
    }
  }
}

TEST_F(ProfileStore, OnlyAKindChangeGivesANewRevisionAndIdentity) {
  const auto id = saved(Browser::Chrome, "13812345678", "pw");
  const auto first = row(id);
  EXPECT_EQ(first.revision, 1);
  {
    auto db = raw();
    ASSERT_TRUE(desktop_core::issue_login_ticket(db, store_owner, *first.profile_id, now() + 100));
  }

  // Same kind, nothing else given: the same identity, the ticket gone.
  EXPECT_EQ(save(id, Browser::Chrome, "", "").value_or(0), id);
  EXPECT_EQ(row(id), first);
  EXPECT_EQ(count("browser_login_ticket"), 0);

  // Same kind, a new account: label changes, folder and identity stay.
  EXPECT_EQ(save(id, Browser::Chrome, "ops@shop.example", "pw2").value_or(0), id);
  EXPECT_EQ(row(id).label, "o***@***");
  EXPECT_EQ(row(id).profile_id, first.profile_id);
  EXPECT_EQ(row(id).revision, 1);

  // Another kind: the next revision's folder and a new identity.
  EXPECT_EQ(save(id, Browser::Edge, "", "").value_or(0), id);
  const auto changed = row(id);
  EXPECT_EQ(changed.browser, "edge");
  // The revision goes from 1 to 2 and is the last part of the folder path, so the new kind does
  // not start in the folder the old one used.
  EXPECT_EQ(changed.revision, 2);
  EXPECT_TRUE(is_lower_v4_uuid(changed.profile_id));
  EXPECT_NE(changed.profile_id, first.profile_id);
  EXPECT_EQ(zarn::app::browser_profile_directory(profiles, id, changed.revision),
            profiles.profiles_folder / std::to_string(id) / "2");

  // A new account without its password changes nothing.
  EXPECT_EQ(save(id, Browser::Chrome, "13900001111", "").error(), zarn::app::password_required_text);
  EXPECT_EQ(row(id), changed);
  // Neither does an invalid account or another owner's edit.
  EXPECT_EQ(save(id, Browser::Chrome, "nobody", "pw").error(), zarn::app::invalid_account_text);
  EXPECT_EQ(save(id, Browser::Chrome, "", "", other_owner).error(), zarn::app::profile_not_found_text);
  EXPECT_EQ(save(id + 1, Browser::Chrome, "", "").error(), zarn::app::profile_not_found_text);
  EXPECT_EQ(row(id), changed);
}

TEST_F(ProfileStore, ListingReadsEachProfilesCurrentRevisionFolder) {
  // The order of saving matters: the edge row comes first, so a newest-first listing puts the
  // chrome row at index 0 and this one at index 1.
  const auto older = saved(Browser::Edge, "ops@shop.example", "pw");
  const auto id = saved(Browser::Chrome, "13812345678", "pw");
  (void)save(std::nullopt, Browser::Chrome, "13900001111", "pw", other_owner);
  const auto extension = home_.root() / "extension";
  std::filesystem::create_directories(extension);
  std::ofstream(extension / "manifest.json") << "{}";
  const auto folder = zarn::app::browser_profile_directory(profiles, id, 1);
  std::filesystem::create_directories(folder / "Default");
  // dump() adds the quotes and escapes the path, which is why the raw text has no quote after
  // "path":. The entry must stand under the managed id, as entries of other extensions do not
  // count.
  std::ofstream(folder / "Default" / "Preferences")
      << R"({"extensions":{"settings":{")" << shopdesk::build::official_extension_id << R"(":{"state":1,"path":)"
      << nlohmann::json(platform::path_to_utf8(extension)).dump() << R"(}}}})";
  // Only the older profile has a live port and only the chrome one has the plug-in, so results
  // swapped between the two rows would show.
  const std::set<std::string> live{*row(older).profile_id};

  auto view = zarn::app::list_browser_profiles(profiles, store_owner, live);
  ASSERT_TRUE(view.has_value()) << view.error();
  ASSERT_EQ(view->profiles.size(), 2u) << "only the owner's rows";
  EXPECT_EQ(view->profiles[0].id, id);
  EXPECT_EQ(view->profiles[0].official_plugin, model::OfficialPluginStatus::Enabled);
  EXPECT_FALSE(view->profiles[0].official_port);
  EXPECT_EQ(view->profiles[1].id, older);
  EXPECT_EQ(view->profiles[1].official_plugin, model::OfficialPluginStatus::Missing);
  EXPECT_TRUE(view->profiles[1].official_port);

  // Another kind starts in the next revision's empty folder.
  ASSERT_TRUE(save(id, Browser::Edge, "", ""));
  // The listing now looks in the folder of revision 2, where nothing was written, and so finds no
  // plug-in although revision 1 still has its files.
  view = zarn::app::list_browser_profiles(profiles, store_owner, live);
  EXPECT_EQ(view->profiles[0].official_plugin, model::OfficialPluginStatus::Missing);
  EXPECT_TRUE(std::filesystem::exists(folder)) << "the old revision's folder stays";
}

TEST_F(ProfileStore, DeleteIsOwnerScopedAndIdsAreNeverReused) {
  const auto mine = saved(Browser::Chrome, "13812345678", "pw");
  const auto theirs = *save(std::nullopt, Browser::Edge, "13812345678", "pw", other_owner);

  // Another owner's id and one already deleted give the same text, so the answer does not tell
  // whether someone else has such a row.
  EXPECT_EQ(zarn::app::remove_browser_profile(profiles, store_owner, theirs).error(), zarn::app::profile_not_found_text);
  EXPECT_EQ(rows().size(), 2u);
  ASSERT_TRUE(zarn::app::remove_browser_profile(profiles, store_owner, mine));
  EXPECT_EQ(zarn::app::remove_browser_profile(profiles, store_owner, mine).error(), zarn::app::profile_not_found_text);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].id, theirs);

  // Ids 1 and 2 have been given out, so the new row must come after 2 although 1 is free again.
  EXPECT_GT(saved(Browser::Chrome, "13812345678", "pw"), theirs) << "a deleted id is never given again";
}

TEST_F(ProfileStore, ExistsOnlyForTheOwnersIdentity) {
  write_six_column_file();
  // Saving opens the store and so migrates the old file; only then does row 1 have a profile_id to
  // read below. The password differs from "old-pass", so this makes a new row and leaves row 1
  // unowned.
  const auto id = saved(Browser::Chrome, "13812345678", "pw");
  const auto profile_id = *row(id).profile_id;
  const auto legacy_id = *row(1).profile_id;
  // Each fallback is the opposite of the expected value, so a failed lookup cannot pass as the
  // right answer.
  EXPECT_EQ(zarn::app::browser_profile_exists(profiles, store_owner, profile_id).value_or(false), true);
  EXPECT_EQ(zarn::app::browser_profile_exists(profiles, other_owner, profile_id).value_or(true), false);
  EXPECT_EQ(zarn::app::browser_profile_exists(profiles, store_owner, legacy_id).value_or(true), false);
}

TEST_F(ProfileStore, TheFileHoldsNoSecretInClear) {
  const auto id = saved(Browser::Chrome, " 13812345678 ", "Seller-Passphrase-9131");
  // The edit replaces both values, so the search below covers the old pair too: neither current
  // nor replaced text may turn up anywhere in the file's bytes.
  ASSERT_TRUE(save(id, Browser::Chrome, "ops-lead@shop.example", "Second-Passphrase-4242"));
  const auto bytes = file_bytes();
  for (std::string_view secret : {"13812345678", "Seller-Passphrase-9131", "ops-lead@shop.example",
                                  "Second-Passphrase-4242"})
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
}

}  // namespace
