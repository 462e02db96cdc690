// The walk from the host up to its browser, over a process table of the
// test's own making: no process is started, so Windows runs these too.
#include <gtest/gtest.h>

#include <map>

#include "native_host/browser.hpp"
#include "platform/path_text.hpp"

namespace {

using native_host::BrowserObservation;
using native_host::BrowserResolutionFailure;
using platform::ProcessInfo;

constexpr std::uint32_t host_pid = 100;
// The name the system reports for the host's own process.
#ifdef _WIN32
constexpr std::string_view host_name = "zarn-temu-native-host.exe";
#else
constexpr std::string_view host_name = "zarn-temu-native-host";
#endif

// A process table of the test's own making.
struct Table {
  std::map<std::uint32_t, ProcessInfo> processes;
  // Makes each lookup fail, which differs from an unknown pid: that is a successful lookup with
  // nullopt.
  bool broken = false;
  // The returned function keeps a pointer to this table, so the table must stay in place for as
  // long as the lookup is used.
  native_host::ProcessLookup lookup() const {
    return [this](std::uint32_t pid) -> platform::IoResult<std::optional<ProcessInfo>> {
      if (broken) return std::unexpected(platform::IoError::custom(platform::IoKind::NotFound, "no procfs"));
      const auto found = processes.find(pid);
      if (found == processes.end()) return std::nullopt;
      return found->second;
    };
  }
};

// Without arguments the name becomes the only one, as for a program started bare. An empty command
// line can therefore only be made by clearing args afterwards.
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
  table.processes[pid] = process(std::string(host_name), pid + 1, start);
  // Each ancestor gets the next pid and a start 10 seconds earlier: host 100 at 2000, 101 at 1990,
  // 102 at 1980. Only the last one gets the browser's switches, and its parent is pid 1, which is
  // not in the table.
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
  // One shell between host and browser is stepped over; a second one ends the walk with
  // AncestryLimitReached. The first process that is not stepped over is taken for the browser, and
  // only its command line is searched for the switch.
  std::vector<Case> cases = {
      {"started by the browser itself", chain({"chrome"}, udd), "/data/browser-profiles/12/3"},
#ifdef _WIN32
      {"through a shell in capitals", chain({"CMD.EXE", "chrome.exe"}, udd), "/data/browser-profiles/12/3"},
      {"through cmd.exe", chain({"cmd.exe", "chrome.exe"}, udd), "/data/browser-profiles/12/3"},
      {"two shells in a row", chain({"cmd.exe", "Cmd.Exe", "chrome.exe"}, udd),
       std::unexpected(BrowserResolutionFailure::AncestryLimitReached)},
      // Only the whole file name counts: without ".exe" it is another program.
      {"shell name without .exe", chain({"cmd", "chrome.exe"}, udd),
       std::unexpected(BrowserResolutionFailure::BrowserUserDataDirMissing)},
      {"Windows folder as the user-data folder",
       chain({"chrome.exe"}, {"--user-data-dir=C:\\Users\\张三\\browser-profiles\\12\\3"}),
       "C:\\Users\\张三\\browser-profiles\\12\\3"},
#else
      {"through a shell in capitals", chain({"SH", "chrome"}, udd), "/data/browser-profiles/12/3"},
      {"through bash", chain({"bash", "chrome"}, udd), "/data/browser-profiles/12/3"},
      {"two shells in a row", chain({"sh", "dash", "chrome"}, udd),
       std::unexpected(BrowserResolutionFailure::AncestryLimitReached)},
#endif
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
  // The longer name does not match, so the walk stops at the host itself and finds no switch
  // there.
  renamed_host.processes[host_pid] = process("zarn-temu-native-host-copy", 1, 2000);
  cases.push_back({"host under another name is taken for the browser", renamed_host,
                   std::unexpected(BrowserResolutionFailure::BrowserUserDataDirMissing)});

#ifdef _WIN32
  Table host_in_capitals = chain({"chrome.exe"}, udd);
  // Only the name changes; on Windows it is compared without regard to ASCII letter case.
  host_in_capitals.processes[host_pid].name = "ZARN-TEMU-NATIVE-HOST.EXE";
  cases.push_back({"host in capitals", host_in_capitals, "/data/browser-profiles/12/3"});

  Table host_without_exe = chain({"chrome.exe"}, udd);
  host_without_exe.processes[host_pid].name = "zarn-temu-native-host";
  cases.push_back({"host name without .exe is taken for the browser", host_without_exe,
                   std::unexpected(BrowserResolutionFailure::BrowserUserDataDirMissing)});
#endif

  Table reused = chain({"chrome"}, udd);
  // One second younger than the host at 2000, so it cannot have started the host: the pid must
  // have passed to another process.
  reused.processes[host_pid + 1].start_time = 2001;
  cases.push_back({"parent younger than the child", reused,
                   std::unexpected(BrowserResolutionFailure::ParentPidReused)});
  Table same_second = chain({"chrome"}, udd);
  // Start times are whole seconds, so a parent and child started in quick succession can show the
  // same one. Equal must pass.
  same_second.processes[host_pid + 1].start_time = 2000;
  cases.push_back({"parent of the same second", same_second, "/data/browser-profiles/12/3"});

  Table empty_command_line = chain({"chrome"}, udd);
  // No arguments at all is reported differently from arguments that lack the switch.
  empty_command_line.processes[host_pid + 1].args.clear();
  cases.push_back({"browser without a command line", empty_command_line,
                   std::unexpected(BrowserResolutionFailure::BrowserCommandLineUnavailable)});

  Table gone = chain({"chrome"}, udd);
  // The host still names 101 as its parent, but the lookup finds no such process.
  gone.processes.erase(host_pid + 1);
  cases.push_back({"parent gone", gone, std::unexpected(BrowserResolutionFailure::ProcessUnavailable)});

  Table orphan = chain({"chrome"}, udd);
  // Here the host is found and simply has no parent pid, so the walk ends before a second lookup.
  orphan.processes[host_pid].parent_pid.reset();
  cases.push_back({"host without a parent", orphan, std::unexpected(BrowserResolutionFailure::ParentUnavailable)});

  Table bad_name = chain({"chrome"}, udd);
  // The byte c3 opens a two-byte UTF-8 sequence that never ends, so the name is not valid text.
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
      // Comparing the reason texts lets a failed check print words instead of bare enum values.
      EXPECT_EQ(native_host::reason_text(browser.error()), native_host::reason_text(c.expected.error()));
      continue;
    }
    ASSERT_TRUE(browser.has_value()) << native_host::reason_text(browser.error());
    EXPECT_EQ(platform::path_to_utf8(browser->user_data_dir), *c.expected);
    // The returned pid must be one from the table, and the start time must belong to that same
    // entry. The two together identify the browser later, when its pid may have been reused.
    const auto& found = c.table.processes.at(browser->pid);
    EXPECT_EQ(browser->start_time, found.start_time);
    EXPECT_NE(browser->pid, host_pid);
  }
}

#ifdef _WIN32
TEST(ManagedBrowserWalk, StepsOverTheWholeNameWithAsciiLettersFolded) {
  for (std::string_view name : {"cmd.exe", "CMD.EXE", "cMd.ExE", "zarn-temu-native-host.exe",
                                "ZARN-TEMU-NATIVE-HOST.EXE"}) {
    // Host and shell names go through the same check, and mixed letter case makes no difference.
    EXPECT_TRUE(native_host::is_stepped_over(name)) << name;
  }
  // Prefixes, longer names and look-alike letters outside A to Z are other
  // programs.
  for (std::string_view name : {"cmd", "cmd.ex", "cmd.exe ", " cmd.exe", "cmd.exe.exe", "xcmd.exe", "cmd.com",
                                "zarn-temu-native-host", "zarn-temu-native-host.exe.exe", "ｃｍｄ.exe", ""}) {
    // The full-width letters show that folding stops at ASCII, and the names with spaces that
    // nothing is trimmed.
    EXPECT_FALSE(native_host::is_stepped_over(name)) << name;
  }
}
#endif

TEST(ManagedBrowserWalk, ObservationAtExit) {
  // The browser as it was recorded earlier: pid 50, started at 900.
  const native_host::ManagedBrowser browser{"/udd", 50, 900};
  struct Case {
    std::optional<std::uint64_t> start;  // nothing: gone
    bool broken;
    BrowserObservation expected;
  };
  // With pid 50 recorded at 900, finding 900 means the same browser still runs, and 901 means
  // another process has taken the pid. No entry means it is gone, while a failed lookup gives
  // Unknown, since nothing can be said either way.
  for (const Case& c : {Case{900, false, BrowserObservation::Observed}, Case{901, false, BrowserObservation::PidReused},
                        Case{std::nullopt, false, BrowserObservation::NotObserved},
                        Case{std::nullopt, true, BrowserObservation::Unknown}}) {
    Table table;
    table.broken = c.broken;
    // In the last case the table is empty as well as broken, so only the lookup error separates
    // Unknown from NotObserved.
    if (c.start) table.processes[50] = process("chrome", 1, *c.start);
    EXPECT_EQ(native_host::observation_text(native_host::observe_browser_at_exit(browser, table.lookup())),
              native_host::observation_text(c.expected));
  }
}

}  // namespace
