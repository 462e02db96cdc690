#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <map>

#include "desktop_core/profile_database.hpp"
#include "native_host/browser.hpp"
#include "temp_state.hpp"

namespace {

namespace fs = std::filesystem;
using native_host::BrowserObservation;
using native_host::BrowserResolutionFailure;
using platform::ProcessInfo;

constexpr std::uint32_t host_pid = 100;

// A process table of the test's own making.
struct Table {
  std::map<std::uint32_t, ProcessInfo> processes;
  bool broken = false;
  native_host::ProcessLookup lookup() const {
    return [this](std::uint32_t pid) -> platform::IoResult<std::optional<ProcessInfo>> {
      if (broken) return std::unexpected(platform::IoError::custom(platform::IoKind::NotFound, "no procfs"));
      const auto found = processes.find(pid);
      if (found == processes.end()) return std::nullopt;
      return found->second;
    };
  }
};

ProcessInfo process(std::string name, std::optional<std::uint32_t> parent, std::uint64_t start,
                    std::vector<std::string> args = {}) {
  if (args.empty()) args.push_back(name);
  return ProcessInfo{std::move(name), parent, start, std::move(args)};
}

// host (100) <- p1 (101) <- p2 (102) <- p3 (103), started in that order
// backwards; `names` names the ancestors, the browser's switches come last.
Table chain(std::vector<std::string> names, std::vector<std::string> browser_args) {
  Table table;
  std::uint32_t pid = host_pid;
  std::uint64_t start = 2000;
  table.processes[pid] = process("zarn-temu-native-host", pid + 1, start);
  for (std::size_t i = 0; i < names.size(); ++i) {
    ++pid;
    start -= 10;
    const bool last = i + 1 == names.size();
    std::vector<std::string> args = {names[i]};
    if (last) args.insert(args.end(), browser_args.begin(), browser_args.end());
    table.processes[pid] = process(names[i], last ? std::optional<std::uint32_t>(1) : pid + 1, start, args);
  }
  return table;
}

TEST(ManagedBrowserWalk, FindsTheBrowserOrSaysWhyNot) {
  struct Case {
    std::string what;
    Table table;
    std::expected<std::string, BrowserResolutionFailure> expected;  // the user-data folder
  };
  const std::vector<std::string> udd = {"--user-data-dir=/data/browser-profiles/12/3"};
  std::vector<Case> cases = {
      {"started by the browser itself", chain({"chrome"}, udd), "/data/browser-profiles/12/3"},
      {"through a shell in capitals", chain({"SH", "chrome"}, udd), "/data/browser-profiles/12/3"},
      {"through bash", chain({"bash", "chrome"}, udd), "/data/browser-profiles/12/3"},
      {"two shells in a row", chain({"sh", "dash", "chrome"}, udd),
       std::unexpected(BrowserResolutionFailure::AncestryLimitReached)},
      {"bare switch", chain({"chrome"}, {"--user-data-dir="}),
       std::unexpected(BrowserResolutionFailure::BrowserUserDataDirEmpty)},
      {"first switch counts", chain({"chrome"}, {"--user-data-dir=/a", "--user-data-dir=/b"}), "/a"},
      {"text after the = is kept as is", chain({"chrome"}, {"--user-data-dir= \"/a b\"/"}), " \"/a b\"/"},
      {"switches that are not text or too short are skipped",
       chain({"chrome"}, {"--user-data-dir", "--user-data-dir=\xff", "--user-data-dir=/c"}), "/c"},
      {"switch in other letter case", chain({"chrome"}, {"--USER-DATA-DIR=/a"}),
       std::unexpected(BrowserResolutionFailure::BrowserUserDataDirMissing)},
      {"no switch", chain({"chrome"}, {"--no-first-run"}),
       std::unexpected(BrowserResolutionFailure::BrowserUserDataDirMissing)},
  };

  Table renamed_host;
  renamed_host.processes[host_pid] = process("zarn-temu-native-host-copy", 1, 2000);
  cases.push_back({"host under another name is taken for the browser", renamed_host,
                   std::unexpected(BrowserResolutionFailure::BrowserUserDataDirMissing)});

  Table reused = chain({"chrome"}, udd);
  reused.processes[host_pid + 1].start_time = 2001;
  cases.push_back({"parent younger than the child", reused,
                   std::unexpected(BrowserResolutionFailure::ParentPidReused)});
  Table same_second = chain({"chrome"}, udd);
  same_second.processes[host_pid + 1].start_time = 2000;
  cases.push_back({"parent of the same second", same_second, "/data/browser-profiles/12/3"});

  Table empty_command_line = chain({"chrome"}, udd);
  empty_command_line.processes[host_pid + 1].args.clear();
  cases.push_back({"browser without a command line", empty_command_line,
                   std::unexpected(BrowserResolutionFailure::BrowserCommandLineUnavailable)});

  Table gone = chain({"chrome"}, udd);
  gone.processes.erase(host_pid + 1);
  cases.push_back({"parent gone", gone, std::unexpected(BrowserResolutionFailure::ProcessUnavailable)});

  Table orphan = chain({"chrome"}, udd);
  orphan.processes[host_pid].parent_pid.reset();
  cases.push_back({"host without a parent", orphan, std::unexpected(BrowserResolutionFailure::ParentUnavailable)});

  Table bad_name = chain({"chrome"}, udd);
  bad_name.processes[host_pid + 1].name = "chr\xc3";
  cases.push_back({"name that is not text", bad_name, std::unexpected(BrowserResolutionFailure::UnexpectedProcess)});

  Table broken;
  broken.broken = true;
  cases.push_back({"no process information", broken,
                   std::unexpected(BrowserResolutionFailure::ProcessInspectionFailed)});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto browser = native_host::resolve_managed_browser_from(host_pid, c.table.lookup());
    if (!c.expected) {
      ASSERT_FALSE(browser.has_value());
      EXPECT_EQ(native_host::reason_text(browser.error()), native_host::reason_text(c.expected.error()));
      continue;
    }
    ASSERT_TRUE(browser.has_value()) << native_host::reason_text(browser.error());
    EXPECT_EQ(browser->user_data_dir.native(), *c.expected);
    const auto& found = c.table.processes.at(browser->pid);
    EXPECT_EQ(browser->start_time, found.start_time);
    EXPECT_NE(browser->pid, host_pid);
  }
}

TEST(ManagedBrowserWalk, ObservationAtExit) {
  const native_host::ManagedBrowser browser{"/udd", 50, 900};
  struct Case {
    std::optional<std::uint64_t> start;  // nothing: gone
    bool broken;
    BrowserObservation expected;
  };
  for (const Case& c : {Case{900, false, BrowserObservation::Observed}, Case{901, false, BrowserObservation::PidReused},
                        Case{std::nullopt, false, BrowserObservation::NotObserved},
                        Case{std::nullopt, true, BrowserObservation::Unknown}}) {
    Table table;
    table.broken = c.broken;
    if (c.start) table.processes[50] = process("chrome", 1, *c.start);
    EXPECT_EQ(native_host::observation_text(native_host::observe_browser_at_exit(browser, table.lookup())),
              native_host::observation_text(c.expected));
  }
}

TEST(ProcessInformation, ReadsThisProcessFromTheSystem) {
  auto self = platform::process_info(platform::current_pid());
  ASSERT_TRUE(self.has_value());
  ASSERT_TRUE(self->has_value());
  // The executable's own name, longer than the kernel's 15-byte command name.
  EXPECT_EQ((*self)->name, "diagnostics_unit_tests");
  EXPECT_TRUE((*self)->parent_pid.has_value());
  ASSERT_FALSE((*self)->args.empty());
  EXPECT_TRUE((*self)->args.front().ends_with("diagnostics_unit_tests"));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE((*self)->start_time, static_cast<std::uint64_t>(now));
  auto parent = platform::process_info(*(*self)->parent_pid);
  ASSERT_TRUE(parent.has_value() && parent->has_value());
  EXPECT_LE((*parent)->start_time, (*self)->start_time);

  auto nobody = platform::process_info(0x7FFFFFF0u);
  ASSERT_TRUE(nobody.has_value());
  EXPECT_FALSE(nobody->has_value());

  // This test program is no browser of ours: it has no user-data switch.
  auto browser = native_host::resolve_managed_browser();
  ASSERT_FALSE(browser.has_value());
  EXPECT_EQ(browser.error(), BrowserResolutionFailure::BrowserUserDataDirMissing);
}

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
    for (const char* dir : {"12/3/Default", "+12/3", "12/2", "13/1", "0/1", "-1/2", "x/3"}) {
      fs::create_directories(root() / dir);
    }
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
    const auto profile = native_host::find_managed_profile(state_path(), c.folder);
    EXPECT_EQ(profile.has_value(), c.found);
    if (profile) {
      EXPECT_EQ(*profile, expected);
    }
  }
}

TEST_F(ManagedProfileTest, MissingDatabaseIsNothingAndStaysMissing) {
  fs::remove(desktop_core::profile_database_path(state_path()));
  EXPECT_FALSE(native_host::find_managed_profile(state_path(), root() / "12" / "3"));
  EXPECT_FALSE(fs::exists(desktop_core::profile_database_path(state_path())));
}

}  // namespace
