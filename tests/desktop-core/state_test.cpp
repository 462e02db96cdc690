#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "desktop_core/state.hpp"
#include "temp_state.hpp"

namespace {

using desktop_core::ErrorCode;
namespace fs = std::filesystem;

TEST(StatePath, OnlyTheTwoIdentifiersAreKnown) {
  test_support::TempHome home;
  const std::pair<const char*, std::optional<ErrorCode>> cases[] = {
      {"com.zarn.shopdesk", std::nullopt},
      {"com.zarn.shopdesk.simulation.wechat.uat", std::nullopt},
      {"com.zarn.Shopdesk", ErrorCode::UnknownApplication},
      {"com.zarn.shopdesk ", ErrorCode::UnknownApplication},
      {"", ErrorCode::UnknownApplication},
  };
  for (const auto& [id, error] : cases) {
    auto path = desktop_core::state_database_path_for(id);
    if (error) {
      ASSERT_FALSE(path.has_value()) << id;
      EXPECT_EQ(path.error().code(), *error) << id;
    } else {
      ASSERT_TRUE(path.has_value()) << id;
      EXPECT_EQ(*path, home.root() / "data" / id / "state.sqlite3");
    }
  }
}

TEST(StatePath, UnknownIdentifierWinsOverMissingFolder) {
  test_support::TempHome home;
#ifdef _WIN32
  test_support::set_env(test_support::local_app_data_variable, std::nullopt);
#else
  test_support::set_env("XDG_DATA_HOME", std::nullopt);
  test_support::set_env("HOME", "relative/home");
#endif
  auto unknown = desktop_core::state_database_path_for("com.zarn.shopdesk2");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code(), ErrorCode::UnknownApplication);
}

TEST(StatePath, LockSitsBesideTheDatabase) {
  EXPECT_EQ(desktop_core::desktop_lock_path("/x/y/state.sqlite3"), fs::path("/x/y/state.desktop.lock"));
}

class StateDatabase : public test_support::StateFixture {};

TEST_F(StateDatabase, CreatesTheWholeSchemaOnce) {
  ASSERT_TRUE(desktop_core::open_state_database(store_.path).has_value());
  const char* expected[] = {
      "table:subject", "table:task", "index:task_lookup", "table:desktop_connection", "table:desktop_pairing",
      "table:sales_task", "table:desktop_dispatch_context", "table:desktop_connection_profile",
      "table:desktop_dispatch_port", "table:desktop_dispatch_task", "trigger:desktop_dispatch_context_removed",
      "trigger:desktop_dispatch_context_added", "trigger:desktop_dispatch_target_changed",
      "table:desktop_plugin_query_port", "index:desktop_plugin_query_profile", "table:desktop_plugin_query",
      "index:desktop_plugin_query_pending",
  };
  for (const char* entry : expected) {
    const std::string e(entry);
    const auto colon = e.find(':');
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='" + e.substr(0, colon) + "' AND name='" +
                     e.substr(colon + 1) + "'"),
              1)
        << entry;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"), std::size(expected));
}

TEST_F(StateDatabase, SeedsComeBackButKeepEdits) {
  exec("UPDATE subject SET name='renamed' WHERE id='A'");
  exec("DELETE FROM subject WHERE id='B'");
  ASSERT_TRUE(desktop_core::open_state_database(store_.path).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM subject"), 2);
  EXPECT_EQ(text("SELECT name FROM subject WHERE id='A'"), "renamed");
  EXPECT_EQ(text("SELECT name FROM subject WHERE id='B'"), "测试主体 B");
  EXPECT_EQ(text("SELECT shop_id FROM subject WHERE id='B'"), "测试店铺 B");
}

TEST_F(StateDatabase, DropsTheTriggerOfEarlierVersions) {
  exec("CREATE TRIGGER desktop_dispatch_session_changed AFTER UPDATE ON desktop_connection BEGIN SELECT 1; END");
  ASSERT_TRUE(desktop_core::open_state_database(store_.path).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name='desktop_dispatch_session_changed'"), 0);
}

TEST_F(StateDatabase, DataFolderIsPrivateAndForeignKeysAreOn) {
#ifndef _WIN32  // Windows has no mode bits: the folder takes Local AppData's per-user rights.
  const auto perms = fs::status(store_.path.parent_path()).permissions();
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
#endif
  EXPECT_EQ(scalar("PRAGMA foreign_keys"), 1);
}

#ifndef _WIN32
// The data folder's files hold tokens and log-in blobs: each is the user's
// alone whatever the umask, the database's journal files included. Checked
// while a write is open (the journal exists) and after it (what stays).
TEST(StateFiles, EveryFileOfTheDataFolderIsPrivateUnderAUsualUmask) {
  test_support::TempHome home;
  const mode_t old_mask = ::umask(022);
  auto path = desktop_core::state_database_path();
  ASSERT_TRUE(path.has_value());
  ASSERT_TRUE(desktop_core::open_state_database(*path).has_value());
  auto lock = desktop_core::acquire_desktop_lock(*path);
  ASSERT_TRUE(lock.has_value());
  auto db = desktop_core::connect_state_database(*path);
  ASSERT_TRUE(db.has_value());
  std::vector<std::string> seen;
  const auto expect_private = [&](const char* moment) {
    for (const auto& entry : fs::directory_iterator(path->parent_path())) {
      if (!entry.is_regular_file()) continue;
      seen.push_back(entry.path().filename().string());
      EXPECT_EQ(entry.status().permissions(), fs::perms::owner_read | fs::perms::owner_write)
          << entry.path().filename() << " " << moment;
    }
  };
  ASSERT_TRUE(db->exec("BEGIN IMMEDIATE; UPDATE subject SET last_seen=1").has_value());
  expect_private("during a write");
  ASSERT_TRUE(db->exec("COMMIT").has_value());
  expect_private("after the write");
  ::umask(old_mask);
  EXPECT_NE(std::ranges::find(seen, "state.sqlite3"), seen.end());
  EXPECT_NE(std::ranges::find(seen, "state.desktop.lock"), seen.end());
  EXPECT_TRUE(std::ranges::any_of(seen, [](const std::string& name) { return name.starts_with("state.sqlite3-"); }))
      << "no journal file was seen";
}
#endif

TEST(StateOpen, FolderThatCannotBeCreatedIsFilesystem) {
  test_support::TempHome home;
  std::ofstream(home.root() / "blocker") << "x";
  auto opened = desktop_core::open_state_database(home.root() / "blocker" / "sub" / "state.sqlite3");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code(), ErrorCode::Filesystem);
  EXPECT_FALSE(fs::exists(home.root() / "blocker" / "sub"));
}

class DesktopLock : public test_support::StateFixture {};

TEST_F(DesktopLock, ExcludesEveryOtherHandleUntilReleased) {
  EXPECT_EQ(desktop_core::require_desktop_running(store_.path).error().code(), ErrorCode::DesktopNotRunning);
  {
    auto held = desktop_core::acquire_desktop_lock(store_.path);
    ASSERT_TRUE(held.has_value());
    auto second = desktop_core::acquire_desktop_lock(store_.path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().code(), ErrorCode::DesktopAlreadyRunning);
    EXPECT_EQ(second.error().message(), "桌面客户端已在运行");
    EXPECT_TRUE(desktop_core::require_desktop_running(store_.path).has_value());
  }
  EXPECT_TRUE(desktop_core::acquire_desktop_lock(store_.path).has_value());
}

TEST_F(DesktopLock, ProbeCreatesTheFileAndNeverBlocksAStart) {
  const auto lock_file = desktop_core::desktop_lock_path(store_.path);
  ASSERT_FALSE(fs::exists(lock_file));
  EXPECT_EQ(desktop_core::require_desktop_running(store_.path).error().message(), "请先启动桌面客户端");
  EXPECT_TRUE(fs::exists(lock_file));

  std::atomic<bool> stop{false};
  std::thread prober([&] {
    while (!stop) (void)desktop_core::require_desktop_running(store_.path);
  });
  int refused = 0;
  for (int i = 0; i < 2000; ++i) {
    auto lock = desktop_core::acquire_desktop_lock(store_.path);
    if (!lock) ++refused;
  }
  stop = true;
  prober.join();
  EXPECT_EQ(refused, 0);
}

}  // namespace
