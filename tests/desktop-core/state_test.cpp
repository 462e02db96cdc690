/*
 * Checks the desktop state store through the public functions of state.hpp: where its files lie,
 * what opening creates or repairs, who may read the files, and how connections and the desktop
 * lock behave side by side. The path tests set up a TempHome of their own, while the fixture tests
 * work on store_ and reopen the same path to see what a repeated open changes. HeldSyncs stands
 * between SQLite and the disk so that a connection can be stopped in the middle of a file sync
 * while another one reads. The lock tests take and probe the lock from a single process, so they
 * rely on two handles of one process excluding each other.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "desktop_core/session.hpp"
#include "desktop_core/state.hpp"
#include "temp_state.hpp"

namespace {

using desktop_core::ErrorCode;
namespace fs = std::filesystem;

// Identifiers are compared exactly: a capital letter, a trailing space or an empty string makes an
// unknown application, not a near match. Both known ones get a folder of their own, so their
// databases never share a file.
TEST(StatePath, OnlyTheTwoIdentifiersAreKnown) {
  test_support::TempHome home;
  // An empty second value means that a path is expected, otherwise it is the error code to get.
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

// Two things are wrong at once here, the identifier and the environment, and the error code shows
// which is reported. With a known identifier the path test above covers the good environment only.
TEST(StatePath, UnknownIdentifierWinsOverMissingFolder) {
  test_support::TempHome home;
#ifdef _WIN32
  test_support::set_env(test_support::local_app_data_variable, std::nullopt);
#else
  // With XDG_DATA_HOME unset and HOME relative, neither variable gives an absolute data folder.
  test_support::set_env("XDG_DATA_HOME", std::nullopt);
  test_support::set_env("HOME", "relative/home");
#endif
  auto unknown = desktop_core::state_database_path_for("com.zarn.shopdesk2");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code(), ErrorCode::UnknownApplication);
}

// The extension is replaced, not appended to: state.sqlite3 gives state.desktop.lock, not
// state.sqlite3.desktop.lock.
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
    // Each entry splits at its colon into the two columns of sqlite_master: "index:task_lookup"
    // asks for type 'index' and name 'task_lookup'.
    const auto colon = e.find(':');
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='" + e.substr(0, colon) + "' AND name='" +
                     e.substr(colon + 1) + "'"),
              1)
        << entry;
  }
  // The total must match as well, so an object added to the schema fails here until it is listed
  // above. SQLite's own objects, such as automatic indexes, have names starting with sqlite_ and
  // are left out.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"), std::size(expected));
}

// Opening puts back a seed row that is gone but leaves one that exists alone: A keeps its new
// name, B returns with its seeded values, and the count stays at 2, so nothing was inserted twice.
TEST_F(StateDatabase, SeedsComeBackButKeepEdits) {
  exec("UPDATE subject SET name='renamed' WHERE id='A'");
  exec("DELETE FROM subject WHERE id='B'");
  ASSERT_TRUE(desktop_core::open_state_database(store_.path).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM subject"), 2);
  EXPECT_EQ(text("SELECT name FROM subject WHERE id='A'"), "renamed");
  EXPECT_EQ(text("SELECT name FROM subject WHERE id='B'"), "测试主体 B");
  EXPECT_EQ(text("SELECT shop_id FROM subject WHERE id='B'"), "测试店铺 B");
}

// The trigger is planted by hand under the old name, and opening the database again has to remove
// it.
TEST_F(StateDatabase, DropsTheTriggerOfEarlierVersions) {
  exec("CREATE TRIGGER desktop_dispatch_session_changed AFTER UPDATE ON desktop_connection BEGIN SELECT 1; END");
  ASSERT_TRUE(desktop_core::open_state_database(store_.path).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name='desktop_dispatch_session_changed'"), 0);
}

TEST_F(StateDatabase, DataFolderIsPrivateAndForeignKeysAreOn) {
#ifndef _WIN32  // Windows has no mode bits: the folder takes Local AppData's per-user rights.
  const auto perms = fs::status(store_.path.parent_path()).permissions();
  // The mask covers the bits 077, so a folder of mode 0700 gives none, while 0750 would leave the
  // group's bits standing.
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
#endif
  // SQLite keeps this setting per connection, not in the database file, so the answer holds for
  // the connection the fixture queries through.
  EXPECT_EQ(scalar("PRAGMA foreign_keys"), 1);
}

#ifndef _WIN32
// The data folder's files hold tokens and log-in blobs: each is the user's
// alone whatever the umask, the database's journal files included. Checked
// while a write is open (the journal exists) and after it (what stays).
TEST(StateFiles, EveryFileOfTheDataFolderIsPrivateUnderAUsualUmask) {
  test_support::TempHome home;
  // Under 022 a file created with mode 0666 ends up as 0644, readable by others, so private files
  // here cannot be owed to a strict umask. The mask belongs to the whole process and is therefore
  // put back below.
  const mode_t old_mask = ::umask(022);
  auto path = desktop_core::state_database_path();
  ASSERT_TRUE(path.has_value());
  ASSERT_TRUE(desktop_core::open_state_database(*path).has_value());
  auto lock = desktop_core::acquire_desktop_lock(*path);
  ASSERT_TRUE(lock.has_value());
  auto db = desktop_core::connect_state_database(*path);
  ASSERT_TRUE(db.has_value());
  // Names are collected over both rounds. Without them the permission checks would also pass on a
  // folder in which the loop met no file.
  std::vector<std::string> seen;
  const auto expect_private = [&](const char* moment) {
    for (const auto& entry : fs::directory_iterator(path->parent_path())) {
      if (!entry.is_regular_file()) continue;
      seen.push_back(entry.path().filename().string());
      EXPECT_EQ(entry.status().permissions(), fs::perms::owner_read | fs::perms::owner_write)
          << entry.path().filename() << " " << moment;
    }
  };
  // The transaction is left open on purpose: the update has written, and the journal files are
  // there to be looked at until the COMMIT below.
  ASSERT_TRUE(db->exec("BEGIN IMMEDIATE; UPDATE subject SET last_seen=1").has_value());
  expect_private("during a write");
  ASSERT_TRUE(db->exec("COMMIT").has_value());
  expect_private("after the write");
  ::umask(old_mask);
  EXPECT_NE(std::ranges::find(seen, "state.sqlite3"), seen.end());
  EXPECT_NE(std::ranges::find(seen, "state.desktop.lock"), seen.end());
  // The prefix with its dash matches whichever side file the journal mode uses, such as
  // state.sqlite3-wal or state.sqlite3-shm, but not the database itself.
  EXPECT_TRUE(std::ranges::any_of(seen, [](const std::string& name) { return name.starts_with("state.sqlite3-"); }))
      << "no journal file was seen";
}
#endif

// The default VFS but for file syncs, which wait while the test holds
// them: a connection caught in a sync keeps every lock it took. Reached by
// name in a connection's URI, so every other connection stays as it was.
class HeldSyncs {
 public:
  // One constant serves both the registration and the vfs= parameter of the URI, which must agree
  // for the connection to land here.
  static constexpr const char* name = "shopdesk-held-syncs";
  // The single instance is built and registered on first use, so get() has to run before a
  // connection names this VFS. SQLite's callbacks are plain function pointers without captures and
  // reach the shared state through here too.
  static HeldSyncs& get() {
    static HeldSyncs syncs;
    return syncs;
  }
  // Clearing entered_ makes wait_entered() report only a sync caught by this hold, not one from an
  // earlier round.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
    entered_ = false;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    // held_ changes under the mutex before the notification, so a sync about to wait cannot miss
    // it.
    changed_.notify_all();
  }
  // Until a sync waits, or done() holds.
  template <class Done>
  bool wait_entered(Done done) {
    // done() may turn true without anyone notifying changed_, hence the wait in slices of 10 ms
    // that looks at it again each time.
    std::unique_lock lock(mutex_);
    while (!entered_ && !done()) changed_.wait_for(lock, std::chrono::milliseconds(10));
    // True means that a sync is or was caught, false that done() ended the wait first.
    return entered_;
  }

 private:
  // What SQLite sees as its file handle. base must stay the first member because SQLite passes
  // sqlite3_file pointers that are cast back to File; real points at the default VFS's own handle.
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
  };
  static sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

  // Starting from a copy of the default VFS keeps its remaining functions, such as deleting files
  // or telling the time; only opening is replaced.
  HeldSyncs() : base_(sqlite3_vfs_find(nullptr)), vfs_(*base_) {
    vfs_.zName = name;
    vfs_.pNext = nullptr;
    // SQLite allocates this many bytes per file, so the room must hold the wrapper and the real
    // handle behind it. With 8-byte pointers that is 16 bytes plus the default VFS's size.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.xOpen = [](sqlite3_vfs*, sqlite3_filename path, sqlite3_file* file, int flags, int* out) {
      auto& syncs = get();
      auto* wrapper = reinterpret_cast<File*>(file);
      // The first byte after the wrapper, inside the same allocation, so the real handle needs no
      // freeing of its own.
      wrapper->real = reinterpret_cast<sqlite3_file*>(wrapper + 1);
      const int rc = syncs.base_->xOpen(syncs.base_, path, wrapper->real, flags, out);
      // SQLite calls xClose whenever pMethods is set, even after a failed open. Passing on the
      // null keeps it from closing a file the real VFS never opened.
      wrapper->base.pMethods = wrapper->real->pMethods != nullptr ? &syncs.methods_ : nullptr;
      return rc;
    };
    // Version 2 adds the shared-memory methods that write-ahead logging needs, version 3 adds
    // xFetch and xUnfetch. All of them must be filled in below.
    methods_.iVersion = 3;
    methods_.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
    methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); };
    methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      return real(f)->pMethods->xWrite(real(f), b, n, o);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); };
    // The wait gives up mutex_ while it sleeps, so release() can take it. The real sync runs only
    // after the block, without the mutex, and the file locks taken before stay held throughout.
    methods_.xSync = [](sqlite3_file* f, int flags) {
      auto& syncs = get();
      {
        std::unique_lock lock(syncs.mutex_);
        if (syncs.held_) {
          syncs.entered_ = true;
          syncs.changed_.notify_all();
          syncs.changed_.wait(lock, [&] { return !syncs.held_; });
        }
      }
      return real(f)->pMethods->xSync(real(f), flags);
    };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); };
    methods_.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
    methods_.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* a) { return real(f)->pMethods->xFileControl(real(f), op, a); };
    methods_.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); };
    methods_.xShmMap = [](sqlite3_file* f, int i, int n, int e, void volatile** p) {
      return real(f)->pMethods->xShmMap(real(f), i, n, e, p);
    };
    methods_.xShmLock = [](sqlite3_file* f, int o, int n, int l) { return real(f)->pMethods->xShmLock(real(f), o, n, l); };
    methods_.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
    methods_.xShmUnmap = [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); };
    methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real(f)->pMethods->xFetch(real(f), o, n, p); };
    methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); };
    // The 0 registers it without making it the default, so connections that do not name it are
    // untouched.
    sqlite3_vfs_register(&vfs_, 0);
  }

  sqlite3_vfs* base_;
  // SQLite keeps the pointer to this object, so it must live as long as it is registered; the
  // static instance sees to that.
  sqlite3_vfs vfs_;
  sqlite3_io_methods methods_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  // Both flags are read and written under mutex_ only.
  bool held_ = false;
  bool entered_ = false;
};

// Every operation closes its own connection, so many a close is the file's
// last. A reader opened meanwhile must not wait on that close, however long
// its disk takes: the desktop's task list failed under hosts closing theirs.
TEST(StateConcurrency, AReaderNeverWaitsForTheLastConnectionToClose) {
  test_support::TempHome home;
  auto path = desktop_core::state_database_path();
  ASSERT_TRUE(path.has_value());
  auto store = desktop_core::open_state_database(*path);
  ASSERT_TRUE(store.has_value());
  auto& syncs = HeldSyncs::get();
  const std::string file = path->generic_string();
  auto writer = desktop_core::connect_state_database(
      fmt::format("file://{}{}?vfs={}", file.starts_with('/') ? "" : "/", file, HeldSyncs::name));
  ASSERT_TRUE(writer.has_value()) << writer.error().debug();
  // A commit the write-ahead log holds, for a checkpoint to copy.
  ASSERT_TRUE(writer->exec("UPDATE subject SET last_seen=1").has_value());

  // Held only now, after the commit, since a sync within the commit would otherwise block this
  // very thread.
  syncs.hold();
  std::atomic<bool> closed = false;
  // Moving the connection into an inner scope closes it on this thread, and closed is set only
  // once that close has returned.
  std::thread closing([&] {
    { auto last = std::move(*writer); }
    closed = true;
  });
  // Goes on when the close is stuck in a sync or when it finished without one. Either is fine, so
  // the result is not looked at.
  syncs.wait_entered([&] { return closed.load(); });
  // The read happens while syncs are still held. Its result is checked only after release and
  // join, because leaving the test early with a joinable thread would end the program.
  auto snapshot = desktop_core::read_local_snapshot(*store);
  syncs.release();
  closing.join();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().debug();
  EXPECT_EQ(snapshot->subjects.size(), 2u);
}

// A plain file stands where a parent folder would have to be, so creating the folder fails
// whatever rights the user has.
TEST(StateOpen, FolderThatCannotBeCreatedIsFilesystem) {
  test_support::TempHome home;
  std::ofstream(home.root() / "blocker") << "x";
  auto opened = desktop_core::open_state_database(home.root() / "blocker" / "sub" / "state.sqlite3");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code(), ErrorCode::Filesystem);
  EXPECT_FALSE(fs::exists(home.root() / "blocker" / "sub"));
}

class DesktopLock : public test_support::StateFixture {};

// The probe's answer follows the lock: not running before it is taken, running while held is
// alive. Leaving the block releases it, and the last line can take it again.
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

// Asking whether the desktop runs leaves a lock file behind, which must not count as a running
// desktop.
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
  // Each lock is released at the end of its round, so the only rival for the next one is the
  // probing thread. A single refusal means that a probe was taken for a running desktop.
  for (int i = 0; i < 2000; ++i) {
    auto lock = desktop_core::acquire_desktop_lock(store_.path);
    if (!lock) ++refused;
  }
  stop = true;
  prober.join();
  EXPECT_EQ(refused, 0);
}

}  // namespace
