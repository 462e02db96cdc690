/*
 * Checks, against the real system and real folders, how the native host learns which browser
 * profile it serves. One test reads this test program and its parent from the operating system.
 * The fixture tests build a profile database with a folder tree beside it and map folders back to
 * rows. A folder counts only if it exists, lies under the profile root of that state file, and
 * names the id and revision of a row that has an owner.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>

#include "desktop_core/profile_database.hpp"
#include "native_host/browser.hpp"
#include "temp_state.hpp"

namespace {

namespace fs = std::filesystem;
using native_host::BrowserResolutionFailure;

TEST(ProcessInformation, ReadsThisProcessFromTheSystem) {
  auto self = platform::process_info(platform::current_pid());
  ASSERT_TRUE(self.has_value());
  // The outer value says that the lookup worked, the inner one that the pid exists.
  ASSERT_TRUE(self->has_value());
  // The executable's own name, longer than the kernel's 15-byte command name.
  EXPECT_EQ((*self)->name, "shopdesk_unit_tests");
  EXPECT_TRUE((*self)->parent_pid.has_value());
  ASSERT_FALSE((*self)->args.empty());
  EXPECT_TRUE((*self)->args.front().ends_with("shopdesk_unit_tests"));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE((*self)->start_time, static_cast<std::uint64_t>(now));
  auto parent = platform::process_info(*(*self)->parent_pid);
  ASSERT_TRUE(parent.has_value() && parent->has_value());
  // A parent cannot start after its child; the walk up to the browser relies on this order to
  // notice a reused pid.
  EXPECT_LE((*parent)->start_time, (*self)->start_time);

  // A pid that is not in use is a successful lookup with nothing in it, not an error.
  auto nobody = platform::process_info(0x7FFFFFF0u);
  ASSERT_TRUE(nobody.has_value());
  EXPECT_FALSE(nobody->has_value());

  // This test program is no browser of ours: it has no user-data switch.
  auto browser = native_host::resolve_managed_browser();
  ASSERT_FALSE(browser.has_value());
  EXPECT_EQ(browser.error(), BrowserResolutionFailure::BrowserUserDataDirMissing);
}

// Row 12 has revision 3 and an owner, row 13 has none. state.sqlite3 itself is not created; its
// path only serves to derive the database and the profile root.
class ManagedProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(desktop_core::profile_database_path(state_path()).c_str(), &db), SQLITE_OK);
    const char* sql =
        "CREATE TABLE browser_profile(id INTEGER PRIMARY KEY, profile_revision INTEGER NOT NULL, "
        "browser TEXT NOT NULL, profile_id TEXT NOT NULL UNIQUE, owner_key TEXT, account_blob BLOB, "
        "password_blob BLOB);"
        "INSERT INTO browser_profile(id,profile_revision,browser,profile_id,owner_key) VALUES"
        "(12,3,'chrome','6f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c88','owner-1'),"
        "(13,1,'edge','11111111-2222-4333-8444-555555555555',NULL);";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // The folders that must be refused exist as well, so their refusal comes from the name or the
    // row and not from a missing folder.
    for (const char* dir : {"12/3/Default", "+12/3", "12/2", "13/1", "0/1", "-1/2", "x/3"}) {
      fs::create_directories(root() / dir);
    }
    // Ends in the same parts as the valid folder but lies under another root.
    fs::create_directories(home_.root() / "elsewhere" / "browser-profiles" / "12" / "3");
    fs::create_directory_symlink(root() / "12", home_.root() / "link-to-12");
  }
  fs::path data() const { return home_.root() / "data"; }
  fs::path state_path() const { return data() / "state.sqlite3"; }
  fs::path root() const { return desktop_core::profile_root_path(state_path()); }

  test_support::TempHome home_;
};

TEST_F(ManagedProfileTest, FolderMapsToAnOwnedRowOfItsIdAndRevision) {
  const native_host::ManagedProfile expected{"6f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c88", "chrome"};
  struct Case {
    fs::path folder;
    bool found;
  };
  // Paths are compared by where they lead: a trailing separator, a link or "Default/.." still
  // reaches 12/3. "+12" is read as the number 12, while 0, -1 and x match no row.
  const Case cases[] = {
      {root() / "12" / "3", true},
      {root() / "12" / "3" / "", true},
      {root() / "+12" / "3", true},
      {home_.root() / "link-to-12" / "3", true},
      {root() / "12" / "3" / "Default" / "..", true},
      {root() / "12", false},
      {root() / "12" / "3" / "Default", false},
      {root() / "12" / "2", false},  // another revision
      {root() / "13" / "1", false},  // no owner
      {root() / "0" / "1", false},
      {root() / "-1" / "2", false},
      {root() / "x" / "3", false},
      {root() / "12" / "4", false},  // missing folder
      {home_.root() / "elsewhere" / "browser-profiles" / "12" / "3", false},
      {"browser-profiles/12/3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const auto found = native_host::find_managed_profile(state_path(), c.folder);
    EXPECT_EQ(found.has_value(), c.found);
    if (found) {
      EXPECT_EQ(*found, expected);
    }
  }
}

TEST_F(ManagedProfileTest, MissingDatabaseIsNothingAndStaysMissing) {
  fs::remove(desktop_core::profile_database_path(state_path()));
  EXPECT_FALSE(native_host::find_managed_profile(state_path(), root() / "12" / "3"));
  // The lookup must not create the database it failed to find.
  EXPECT_FALSE(fs::exists(desktop_core::profile_database_path(state_path())));
}

}  // namespace
