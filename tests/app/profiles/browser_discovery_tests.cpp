// Discovery of installed browsers from fixtures in a temporary folder: a
// registry file, the known-folder variables, PATH, and stand-in fixed
// drives and process lists.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/browser_discovery.hpp"
#include "temp_state.hpp"

namespace {

namespace fs = std::filesystem;
using platform::browser_discovery::Kind;
using platform::browser_discovery::RunningProcess;
using platform::browser_discovery::Sources;
using Found = std::map<Kind, fs::path>;

// Checks which executable discovery returns for each browser kind when fixtures stand in for the
// machine. A test lays out files under a temporary home, points the registry file and environment
// variables at them, fills the drive and process lists, then compares the found map. SetUp clears
// the environment so that the machine's own settings take no part, and TearDown restores it. Later
// cases vary owners, permission bits and links along the way to a candidate. Environment, mask and
// working folder belong to the whole process, so these tests must not run beside others on
// threads.
constexpr std::array all_kinds{Kind::Chrome, Kind::Edge, Kind::Browser360, Kind::Ziniao, Kind::Zhanfu};
// Ends in a backslash so that an executable name can follow directly; `uninstall` does not, so its
// subkeys bring their own.
const std::string app_paths = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
const std::string uninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Public: the table of misses arranges the fixture from lambdas.
class Discovery : public ::testing::Test {
 public:
  void SetUp() override {
    // Every variable that a case sets has to be in this list, since TearDown restores just what
    // was saved here.
    for (const char* name : {"PATH", "ZARN_REGISTRY_FILE", "APPDATA", "LOCALAPPDATA", "ProgramFiles(x86)",
                             "ProgramFiles", "PF"}) {
      const char* value = std::getenv(name);
      // Copies the text before the variable is cleared, as the pointer from getenv may not outlive
      // that. Nullopt keeps "not set" apart from "set to empty", so that TearDown can restore
      // either.
      saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      test_support::set_env(name, std::nullopt);
    }
    // Folders the fixture makes must be out of other accounts' reach
    // whatever mask the test runs under; cases open them up on purpose.
    saved_mask = ::umask(022);
    // The root was made when the fixture was constructed, before the mask changed, so its mode is
    // set outright to 755.
    fs::permissions(root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(root() / "empty-path");
    // PATH names an empty folder, so the PATH stage has nothing to find until a case changes it.
    test_support::set_env("PATH", (root() / "empty-path").string());
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) test_support::set_env(name, value);
    // One case changes into the fixture root, which is removed after this; the process must not be
    // left standing in it.
    fs::current_path(start_folder);
    ::umask(saved_mask);
  }

  fs::path root() const { return home.root(); }

  // A file at `relative` under the fixture root (or at an absolute path);
  // executable unless told.
  fs::path file(const fs::path& relative, bool executable = true) {
    // When `relative` is absolute, the `/` operator drops the root and keeps that path, so callers
    // may pass full paths.
    const auto path = root() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    // Sets 700 or 600 outright, so whether the file can be run does not depend on the mask.
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }

  void registry(const nlohmann::ordered_json& document) {
    const auto path = root() / "registry.json";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the variable names it. A second call replaces the whole document instead of adding to
    // it.
    std::ofstream(path) << document.dump();
    test_support::set_env("ZARN_REGISTRY_FILE", path.string());
  }

  // Stand-ins for the machine's drives and processes, counting their use.
  Sources sources() {
    // The lambdas read the fixture's lists when they are called, so a case may fill them at any
    // point before discovery. All three raise the same counter.
    return Sources{.fixed_drive_roots = [this] { ++asked; return drives; },
                   .running_processes = [this] { ++asked; return processes; },
                   .executable_of = [this](std::uint32_t pid) -> std::optional<fs::path> {
                     ++asked;
                     // Noted before the lookup, so a process without a known executable counts as
                     // read too.
                     paths_read.push_back(pid);
                     if (auto found = executables.find(pid); found != executables.end()) return found->second;
                     return std::nullopt;
                   }};
  }
  Found discover(std::span<const Kind> kinds) {
    return platform::browser_discovery::discover_browser_executables(kinds, sources());
  }
  // The span points at the by-value parameter, which lives until the inner call returns.
  Found discover(Kind kind) { return discover(std::span<const Kind>(&kind, 1)); }

  test_support::TempHome home;
  // Taken at construction, before a case can change the working folder.
  fs::path start_folder = fs::current_path();
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  std::vector<fs::path> drives;
  std::vector<RunningProcess> processes;
  // A process id without an entry stands for a process whose executable cannot be read.
  std::map<std::uint32_t, fs::path> executables;
  std::vector<std::uint32_t> paths_read;  // the processes whose executable path was read
  // Sum over the three sources, so a zero shows that none of them was asked.
  int asked = 0;
  ::mode_t saved_mask = 022;
};

TEST_F(Discovery, EachKindIsFoundByItsStage) {
  // The extension is in capitals while the registry key says "chrome.exe", so the file name has to
  // match without regard to letter case.
  const auto chrome = file("hklm/Chrome/chrome.EXE");
  const auto edge = file("local/Microsoft/Edge/Application/msedge.exe");
  // The comma in the folder name makes sure that the icon index is cut at the last comma: in `360
  // Browser, new/360se.exe",0` just the ",0" goes.
  const auto se360 = file("apps/360 Browser, new/360se.exe");
  const auto ziniao = file("running/ziniao.exe");
  const auto zhanfu = file("drive2/Program Files (x86)/ZhanFu/ZhanFu.exe");
  // The Chrome value carries spaces and quotes around the path, which have to be stripped before
  // the file is looked up.
  registry({{"HKLM32", {{app_paths + "chrome.exe", {{"", "  \"" + chrome.string() + "\" "}}}}},
            {"HKCU64",
             {{uninstall, nlohmann::ordered_json::object()},
              {uninstall + "\\{360-id}", {{"DisplayName", "360安全浏览器"}, {"DisplayIcon", "\"" + se360.string() + "\",0"}}}}}});
  test_support::set_env("LOCALAPPDATA", (root() / "local").string());
  // The first root does not exist, so the search has to go on to the second one.
  drives = {root() / "drive1", root() / "drive2"};
  processes = {{11, "bash"}, {12, "ZINIAO.exe"}};
  executables = {{12, ziniao}};

  EXPECT_EQ(discover(all_kinds),
            (Found{{Kind::Chrome, chrome}, {Kind::Edge, edge}, {Kind::Browser360, se360}, {Kind::Ziniao, ziniao},
                   {Kind::Zhanfu, zhanfu}}));
}

TEST_F(Discovery, PathStageFindsChromiumFamilyCommands) {
  const auto chromium = file("bin/chromium");
  file("bin/microsoft-edge", false);
  file("early/google-chrome-stable", false);
  // Traced in order: the relative folder gives nothing, "early" has a Chrome command that cannot
  // be run, and "bin" has a runnable chromium. The Edge command in "bin" cannot be run either, so
  // Edge stays missing.
  test_support::set_env("PATH", "relative/bin:" + (root() / "early").string() + ":" + (root() / "bin").string());
  EXPECT_EQ(discover(all_kinds), (Found{{Kind::Chrome, chromium}})) << "a non-executable file is not found";
}

struct Miss {
  std::string name;
  std::function<void(Discovery&)> arrange;
  Kind kind;
};

TEST_F(Discovery, CandidatesThatFailTheAcceptanceRuleAreNotFound) {
  // A row spoils one thing about an install that could otherwise be found, so a failure points at
  // the rule concerned.
  const std::vector<Miss> misses = {
      {"App Paths to a missing file",
       [](Discovery& t) { t.registry({{"HKLM64", {{app_paths + "chrome.exe", {{"", (t.root() / "no/chrome.exe").string()}}}}}}); },
       Kind::Chrome},
      {"App Paths to a folder",
       [](Discovery& t) {
         // Has the right name but is a folder, so a check for mere existence would accept it.
         fs::create_directories(t.root() / "dir/chrome.exe");
         t.registry({{"HKLM64", {{app_paths + "chrome.exe", {{"", (t.root() / "dir/chrome.exe").string()}}}}}});
       },
       Kind::Chrome},
      {"App Paths to a file of another name",
       [](Discovery& t) {
         // The PATH stage takes a command named chromium, but under this key the file name has to
         // be chrome.exe.
         t.registry({{"HKLM64", {{app_paths + "chrome.exe", {{"", t.file("x/chromium.exe").string()}}}}}});
       },
       Kind::Chrome},
      {"App Paths to a non-executable file",
       [](Discovery& t) {
         t.registry({{"HKLM64", {{app_paths + "chrome.exe", {{"", t.file("x/chrome.exe", false).string()}}}}}});
       },
       Kind::Chrome},
      {"App Paths with an unexpanded reference",
       [](Discovery& t) {
         // The file exists and PF is set, so expanding the reference would lead to it; the miss
         // shows that %PF% is left as it stands.
         t.file("pf/chrome.exe");
         test_support::set_env("PF", (t.root() / "pf").string());
         t.registry({{"HKLM64", {{app_paths + "chrome.exe", {{"", "%PF%/chrome.exe"}}}}}});
       },
       Kind::Chrome},
      {"App Paths key named starter.exe is never read",
       [](Discovery& t) {
         // The file is present and can be run. An install folder may supply starter.exe, as a
         // later test shows, but a registry key of that name may not.
         t.registry({{"HKCU64", {{app_paths + "starter.exe", {{"", t.file("z/starter.exe").string()}}}}}});
       },
       Kind::Ziniao},
      {"known folder holding a non-executable file",
       [](Discovery& t) {
         t.file("roaming/ZhanFu/ZhanFu.exe", false);
         test_support::set_env("APPDATA", (t.root() / "roaming").string());
       },
       Kind::Zhanfu},
      {"relative known folder",
       [](Discovery& t) {
         t.file("Ziniao/ziniao.exe");
         // From here "." would lead to the existing Ziniao/ziniao.exe, so the miss is due to the
         // folder being relative and not to a missing file.
         fs::current_path(t.root());
         test_support::set_env("ProgramFiles", ".");
       },
       Kind::Ziniao},
      {"keyword inside, not at the start",
       [](Discovery& t) {
         // Both the subkey and the display name contain "Google Chrome" after another word, and
         // the install folder does hold a chrome.exe.
         t.registry({{"HKLM64",
                      {{uninstall, nlohmann::ordered_json::object()},
                       {uninstall + "\\Old Google Chrome",
                        {{"DisplayName", "Legacy Google Chrome"}, {"InstallLocation", t.file("gc/chrome.exe").parent_path().string()}}}}}});
       },
       Kind::Chrome},
      {"process whose executable is gone",
       [](Discovery& t) {
         // The process name matches and a path is reported, but there is no file at that path.
         t.processes = {{5, "msedge.exe"}};
         t.executables = {{5, t.root() / "gone/msedge.exe"}};
       },
       Kind::Edge},
  };
  for (const auto& miss : misses) {
    // PATH and the drives are not reset because no row touches them. The working folder stays
    // changed after the relative row, which is harmless as later rows use absolute paths.
    test_support::set_env("ZARN_REGISTRY_FILE", std::nullopt);
    for (const char* name : {"APPDATA", "LOCALAPPDATA", "ProgramFiles(x86)", "ProgramFiles"})
      test_support::set_env(name, std::nullopt);
    processes.clear();
    executables.clear();
    miss.arrange(*this);
    EXPECT_EQ(discover(miss.kind), Found{}) << miss.name;
  }
}

TEST_F(Discovery, UninstallEntriesGiveTheirIconOrInstallFolder) {
  // The entry names "gc" while the file lies in "gc/Application", so that subfolder has to be
  // searched as well.
  const auto chrome = file("gc/Application/chrome.exe");
  const auto se360 = file("360,x/360se.exe");
  // The Chrome entry has no display name and is recognised by its subkey. In the 360 entry,
  // "x/360se.exe" follows the last comma and is not a number, so nothing may be cut off.
  registry({{"HKLM64",
             {{uninstall, nlohmann::ordered_json::object()},
              {uninstall + "\\Google Chrome", {{"InstallLocation", " \"" + (root() / "gc").string() + "\""}}},
              // The text after the last comma is no index: the value is used whole.
              {uninstall + "\\360", {{"DisplayName", "360 Secure Browser"}, {"DisplayIcon", (root() / "360,x/360se.exe").string()}}}}}});
  EXPECT_EQ(discover(std::array{Kind::Chrome, Kind::Browser360}),
            (Found{{Kind::Chrome, chrome}, {Kind::Browser360, se360}}));
}

TEST_F(Discovery, UninstallNamesMatchWhateverTheirLetterCase) {
  struct Case {
    std::string subkey;
    // None: the subkey's own name has to identify the browser.
    std::optional<std::string> display_name;
    Kind kind;
    std::string executable;
  };
  const Case cases[] = {
      {"GOOGLE CHROME", std::nullopt, Kind::Chrome, "chrome.exe"},
      {"{5A1E}", "MICROSOFT EDGE", Kind::Edge, "msedge.exe"},
      {"{360}", "360 Secure BROWSER 13", Kind::Browser360, "360se.exe"},
      {"ZiNiAo", std::nullopt, Kind::Ziniao, "ziniao.exe"},
      {"{zf}", "ZhanFu 站斧", Kind::Zhanfu, "ZhanFu.exe"},
  };
  for (const auto& c : cases) {
    // Each case has a folder of its own, so an executable left by an earlier case cannot satisfy a
    // later one.
    const auto executable = file("u/" + c.subkey + "/" + c.executable);
    nlohmann::ordered_json entry = {{"InstallLocation", executable.parent_path().string()}};
    if (c.display_name) entry["DisplayName"] = *c.display_name;
    // Replaces the registry of the case before, so one entry at a time is on offer.
    registry({{"HKCU32", {{uninstall, nlohmann::ordered_json::object()}, {uninstall + "\\" + c.subkey, entry}}}});
    EXPECT_EQ(discover(c.kind), (Found{{c.kind, executable}})) << c.subkey;
  }
}

TEST_F(Discovery, OnlyTheProcessesOfAMissingKindHaveTheirPathRead) {
  const auto edge = file("edge/msedge.exe");
  processes = {{1, "bash"}, {2, "chrome.exe"}, {3, "MSEDGE.EXE"}, {4, "python3"}};
  // Chrome's process has a readable executable too, yet its id must not appear among the paths
  // read, because Edge alone was asked for.
  executables = {{2, file("chrome/chrome.exe")}, {3, edge}};
  EXPECT_EQ(discover(Kind::Edge), (Found{{Kind::Edge, edge}}));
  EXPECT_EQ(paths_read, std::vector<std::uint32_t>{3});
}

TEST_F(Discovery, StarterFoundInAnInstallFolderAndOneOfTwoProcesses) {
  // This file name differs from the usual ziniao.exe but is accepted in this install folder.
  const auto starter = file("roaming/Programs/SuperBrowser/starter.exe");
  test_support::set_env("APPDATA", (root() / "roaming").string());
  EXPECT_EQ(discover(Kind::Ziniao), (Found{{Kind::Ziniao, starter}}));

  // Without this the starter in the install folder would still be there to find, and the processes
  // would not decide the result.
  test_support::set_env("APPDATA", std::nullopt);
  const auto first = file("a/ziniao.exe");
  const auto second = file("b/ziniao.exe");
  processes = {{1, "ziniao.exe"}, {2, "ziniao.exe"}};
  executables = {{1, first}, {2, second}};
  const auto found = discover(Kind::Ziniao);
  ASSERT_EQ(found.size(), 1u);
  // Which of two equal processes wins is left open, so either path passes, but there must be just
  // one.
  EXPECT_TRUE(found.at(Kind::Ziniao) == first || found.at(Kind::Ziniao) == second);
}

TEST_F(Discovery, EarlierStagesWinAndAnEmptyRequestAsksNothing) {
  const auto registered = file("reg/chrome.exe");
  file("bin/chromium");
  test_support::set_env("PATH", (root() / "bin").string());
  // Chrome is now on offer twice, in the registry and on PATH, and the registered file has to win.
  registry({{"HKCU64", {{app_paths + "chrome.exe", {{"", registered.string()}}}}}});
  EXPECT_EQ(discover(Kind::Chrome), (Found{{Kind::Chrome, registered}}));
  EXPECT_EQ(asked, 0) << "drives and processes are not asked once every kind is found";

  // An empty request has to return before any source is asked, so the counter stays at zero.
  EXPECT_EQ(discover(std::span<const Kind>{}), Found{});
  EXPECT_EQ(asked, 0);
  // Comes after the counter checks because a kind that is not found may lead to the drives and
  // processes being asked.
  EXPECT_EQ(discover(Kind::Zhanfu), Found{}) << "nothing installed";
}

TEST_F(Discovery, LinuxHasNoFixedDrivesOfItsOwn) {
  // Only a test gives the fixed-drive stage roots: the system's mounts are
  // no Program Files, and any account may own a folder at a mount's root.
  EXPECT_EQ(platform::browser_discovery::system_sources().fixed_drive_roots(), std::vector<fs::path>{});
}

// A candidate that an account other than root and the user could have put
// or changed, the folders and links it is reached through included, and the
// safe candidate (if any) that discovery finds instead.
struct Planted {
  std::string name;
  // Builds the case under `at` and returns the map that discovery should give, so that layout and
  // expectation stay together.
  std::function<Found(Discovery&, const fs::path& at)> arrange;
};

constexpr auto open_to_all = fs::perms::all;
// Mode 1777: anyone may add entries, but an entry can be renamed or removed just by its owner, the
// folder's owner or root.
constexpr auto sticky_open = fs::perms::all | fs::perms::sticky_bit;
// Must be neither root nor the account running the test, or the files given away would still count
// as acceptable.
constexpr ::uid_t other_account = 65534;

// Uses lchown so that a link changes hands itself and its target does not. A failed assertion
// leaves this helper alone; the calling case carries on.
void give_away(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), other_account, other_account), 0) << path; }

void give_away_tree(const fs::path& folder) {
  // The iterator lists what is inside the folder but not the folder itself, and by default it does
  // not go into linked folders.
  give_away(folder);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) give_away(entry.path());
}

void set_path(std::initializer_list<fs::path> folders) {
  std::string value;
  // Puts the colon between folders and not in front, since an empty PATH element stands for the
  // working folder.
  for (const auto& folder : folders) value += (value.empty() ? "" : ":") + folder.string();
  test_support::set_env("PATH", value);
}

// A fixed root holding Chrome, opened up by `plant`, and a PATH folder
// holding Chromium: the PATH one is found.
Found fixed_root_beside_path(Discovery& t, const fs::path& at, void (*plant)(const fs::path& drive)) {
  t.file(at / "drive/Program Files/Google/Chrome/Application/chrome.exe");
  // Runs after the file exists, so `plant` can change owners and modes of the finished tree.
  plant(at / "drive");
  const auto chromium = t.file(at / "bin/chromium");
  t.drives = {at / "drive"};
  set_path({at / "bin"});
  // Chrome has to come from PATH; the drive's own chrome.exe in the result would mean that the
  // opened root was accepted.
  return Found{{Kind::Chrome, chromium}};
}

void expect_planted_refused(Discovery& t, const std::vector<Planted>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Undoes whatever the row before set, so that its candidates are not offered again.
    for (const char* name : {"ZARN_REGISTRY_FILE", "APPDATA", "LOCALAPPDATA", "ProgramFiles(x86)", "ProgramFiles"})
      test_support::set_env(name, std::nullopt);
    set_path({t.root() / "empty-path"});
    t.drives.clear();
    t.processes.clear();
    t.executables.clear();
    // A separate folder per row keeps opened modes and changed owners away from the paths of the
    // other rows.
    const auto at = t.root() / ("case-" + std::to_string(i));
    fs::create_directories(at);
    const Found expected = cases[i].arrange(t, at);
    // Asks for all kinds, so a row also fails when a browser it did not expect turns up.
    EXPECT_EQ(t.discover(all_kinds), expected) << cases[i].name;
  }
}

TEST_F(Discovery, CandidatesOtherAccountsCanWriteAreNotFound) {
  const std::vector<Planted> cases = {
      {"a fixed root whose Program Files any account may write, and a PATH folder",
       [](Discovery& t, const fs::path& at) {
         return fixed_root_beside_path(t, at, [](const fs::path& drive) {
           fs::permissions(drive / "Program Files", open_to_all);
         });
       }},
      {"a file any account may write",
       [](Discovery& t, const fs::path& at) {
         // Just the file is open; the folders above it keep mode 755, so the file's own mode has
         // to be looked at.
         fs::permissions(t.file(at / "bin/chromium"), open_to_all);
         set_path({at / "bin"});
         return Found{};
       }},
      {"a PATH folder any account may write, then a safe one",
       [](Discovery& t, const fs::path& at) {
         t.file(at / "open/chromium");
         fs::permissions(at / "open", open_to_all);
         const auto chrome = t.file(at / "bin/google-chrome");
         // The open folder comes first, so its chromium has to be passed over and the search has
         // to go on to the next folder.
         set_path({at / "open", at / "bin"});
         return Found{{Kind::Chrome, chrome}};
       }},
      {"a group-writable folder higher up",
       [](Discovery& t, const fs::path& at) {
         t.file(at / "shared/opt/bin/microsoft-edge");
         // Adds group write two levels above the file's folder, turning 755 into 775; looking at
         // the nearest folder alone would miss it.
         fs::permissions(at / "shared", fs::perms::group_write, fs::perm_options::add);
         set_path({at / "shared/opt/bin"});
         return Found{};
       }},
      {"a link on PATH to a file in a folder any account may write",
       [](Discovery& t, const fs::path& at) {
         const auto target = t.file(at / "open/chromium-real");
         fs::permissions(at / "open", open_to_all);
         fs::create_directories(at / "bin");
         // The link and its folder are in order. What rules it out is the folder of the target, so
         // the link has to be followed and its target's path examined too.
         fs::create_symlink(target, at / "bin/chromium");
         set_path({at / "bin"});
         return Found{};
       }},
      {"a PATH folder that is a link to a folder any account may write",
       [](Discovery& t, const fs::path& at) {
         t.file(at / "open/chromium");
         fs::permissions(at / "open", open_to_all);
         // The relative target "open" is resolved from the folder that holds the link, so this
         // leads to `at / "open"`.
         fs::create_directory_symlink("open", at / "bin");
         set_path({at / "bin"});
         return Found{};
       }},
      {"a running process started from a folder any account may write",
       [](Discovery& t, const fs::path& at) {
         const auto edge = t.file(at / "open/msedge.exe");
         fs::permissions(at / "open", open_to_all);
         t.processes = {{7, "msedge.exe"}};
         // The path reported for a process goes through the same test as a file found on disk.
         t.executables = {{7, edge}};
         return Found{};
       }},
      {"App Paths to a file in a folder any account may write",
       [](Discovery& t, const fs::path& at) {
         const auto chrome = t.file(at / "open/chrome.exe");
         fs::permissions(at / "open", open_to_all);
         // A registry entry does not vouch for its file: the folder it names is examined as well.
         t.registry({{"HKLM64", {{app_paths + "chrome.exe", {{"", chrome.string()}}}}}});
         return Found{};
       }},
      {"a vendor client in an install folder any account may write",
       [](Discovery& t, const fs::path& at) {
         t.file(at / "roaming/ZhanFu/ZhanFu.exe");
         // Opens the innermost folder alone, while "roaming" above it stays closed to others.
         fs::permissions(at / "roaming/ZhanFu", open_to_all);
         test_support::set_env("APPDATA", (at / "roaming").string());
         return Found{};
       }},
      // Where only an entry's owner may replace it, the user's own entries
      // stay the user's: a link through a safe folder counts as well.
      {"the user's own folder in a shared folder with the sticky bit, reached by a relative link",
       [](Discovery& t, const fs::path& at) {
         t.file(at / "tmp/mine/lib/chromium");
         fs::permissions(at / "tmp", sticky_open);
         fs::create_directories(at / "tmp/mine/bin");
         // From "mine/bin" the link leads to "mine/lib/chromium". The expected result is the path
         // of the link, not that of its target.
         fs::create_symlink("../lib/chromium", at / "tmp/mine/bin/chromium");
         set_path({at / "tmp/mine/bin"});
         return Found{{Kind::Chrome, at / "tmp/mine/bin/chromium"}};
       }},
  };
  expect_planted_refused(*this, cases);
}

TEST_F(Discovery, CandidatesOfAnotherAccountAreNotFound) {
  // Changing a file's owner takes root's rights, so without them the rows could not be set up.
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another account needs root";
  const std::vector<Planted> cases = {
      // The shape of a mounted drive that any account may write at its root.
      {"a fixed root with the sticky bit whose Program Files another account made, and a PATH folder",
       [](Discovery& t, const fs::path& at) {
         return fixed_root_beside_path(t, at, [](const fs::path& drive) {
           // The drive root keeps its owner and the sticky bit, so the foreign owner of "Program
           // Files" is what has to be noticed.
           fs::permissions(drive, sticky_open);
           give_away_tree(drive / "Program Files");
         });
       }},
      {"a file of another account on PATH",
       [](Discovery& t, const fs::path& at) {
         // The file changes hands while its folder does not, so the file's own owner has to be
         // compared.
         give_away(t.file(at / "bin/chromium"));
         set_path({at / "bin"});
         return Found{};
       }},
      {"a folder of another account higher up",
       [](Discovery& t, const fs::path& at) {
         t.file(at / "theirs/bin/chromium");
         // Just the outer folder changes hands; "bin" and the file still belong to the test's
         // user, yet the owner of "theirs" could swap what lies below.
         give_away(at / "theirs");
         set_path({at / "theirs/bin"});
         return Found{};
       }},
      {"another account's link in a shared folder with the sticky bit",
       [](Discovery& t, const fs::path& at) {
         const auto target = t.file(at / "lib/chromium");
         fs::create_directories(at / "tmp");
         fs::permissions(at / "tmp", sticky_open);
         fs::create_symlink(target, at / "tmp/chromium");
         // The target stays the user's own and so does the folder, which leaves the link's owner
         // as the sole reason for refusal.
         give_away(at / "tmp/chromium");
         set_path({at / "tmp"});
         return Found{};
       }},
      {"a vendor client another account runs from its own folder",
       [](Discovery& t, const fs::path& at) {
         const auto ziniao = t.file(at / "theirs/ziniao.exe");
         // The process list would offer this file, but neither it nor its folder belongs to root
         // or to the user.
         give_away_tree(at / "theirs");
         t.processes = {{9, "ziniao.exe"}};
         t.executables = {{9, ziniao}};
         return Found{};
       }},
  };
  expect_planted_refused(*this, cases);
}

}  // namespace
