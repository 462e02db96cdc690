// The desktop facilities of the Windows backend under Wine: argument
// quoting read back by CommandLineToArgvW, the process start (arguments,
// working folder, no inherited handle), the registry reads of browser
// discovery, the Run/StartupApproved rule of start with Windows, and the
// Windows names of the single-instance rules (the hand-over itself is
// tests/app/shell/platform_desktop_test.cpp, on both systems). Registry fixtures are written with
// the registry API into the prefix and removed again by each test.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/autostart.hpp"
#include "platform/browser_discovery.hpp"
#include "platform/instance.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/process_start.hpp"
#include "platform/registry.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// UTF-8 to UTF-16 in two calls: the first returns the length needed, the second fills the string.
// Because the input length is passed explicitly, no terminating NUL is counted. Empty text gives
// length 0 and an empty string.
std::wstring wide(std::string_view text) {
  std::wstring out(static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), static_cast<int>(out.size()));
  return out;
}

// The reverse of wide(), with the same two calls. The last two arguments must be null for UTF-8,
// or the conversion fails.
std::string narrow(std::wstring_view text) {
  std::string out(static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), static_cast<int>(out.size()), nullptr, nullptr);
  return out;
}

// Binary mode keeps a carriage return visible in the comparison. A file that does not exist yet
// gives an empty list, which wait_for_file relies on while polling.
std::vector<std::string> read_lines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- argument quoting ------------------------------------------------------

TEST(WindowsArgumentQuoting, ReadsBackAsTheSameArguments) {
  // Backslashes are special only in front of a quote, where two are read as one. The hard cases
  // are therefore a backslash before an inner quote, and one at the end of an argument with
  // spaces, where it meets the closing quote.
  const std::vector<std::string> cases{
      "--tray", "plain", "", "two words", "tab\there", "quote\"inside", "ends with backslash\\",
      "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", "back\\\\\"slashes", "\\\\server\\share\\",
      "--user-data-dir=C:\\Users\\张三\\AppData\\Local\\profiles\\1", "\"quoted\""};
  for (const auto& argument : cases) {
    // The parser treats the first word as the program name, under different rules without
    // backslash escapes, so the argument under test has to come second.
    const std::wstring line = L"program.exe " + wide(platform::quote_windows_argument(argument));
    int count = 0;
    LPWSTR* parsed = ::CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(parsed, nullptr);
    // A count of 2 shows that the argument was neither split at a space nor lost, as an unquoted
    // empty string would be.
    ASSERT_EQ(count, 2) << argument;
    EXPECT_EQ(narrow(parsed[1]), argument);
    ::LocalFree(parsed);
  }
}

// Reading back correctly would also allow quotes around everything. This pins the exact text:
// quotes appear for a space or an empty argument, and options without spaces stay bare.
TEST(WindowsArgumentQuoting, LeavesPlainArgumentsAlone) {
  EXPECT_EQ(platform::quote_windows_argument("--tray"), "--tray");
  EXPECT_EQ(platform::quote_windows_argument("--profile-directory=Default"), "--profile-directory=Default");
  EXPECT_EQ(platform::quote_windows_argument("a b"), "\"a b\"");
  EXPECT_EQ(platform::quote_windows_argument(""), "\"\"");
}

// ---- process start ---------------------------------------------------------

fs::path peer() { return platform::current_exe()->parent_path() / "platform_peer_windows.exe"; }

// Polls until the file has at least this many lines. A failed ASSERT returns only from this
// helper, not from the test, so the caller checks the line count again.
void wait_for_file(const fs::path& file, std::size_t lines) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (read_lines(file).size() < lines) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the started program wrote nothing";
    std::this_thread::sleep_for(20ms);
  }
}

// The peer gets a mode word, the record file, a handle value and four free arguments. It records
// its working folder, its finding about the handle, and then those four arguments, one per line:
// six lines for seven arguments.
TEST(WindowsProcessStart, PassesArgumentsAndFolderAndNoOtherHandle) {
  platform_test::TempDir dir;
  const fs::path record = dir.path() / "record.txt";
  const fs::path folder = dir.path() / "work folder";
  fs::create_directory(folder);
  // An inheritable handle of ours that the started program must not get.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // An inherited handle keeps its value in the child, so passing the number lets the peer test for
  // it. The event stays open until the record is complete; closed earlier, there would be nothing
  // left to inherit.
  HANDLE event = ::CreateEventW(&inherit, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  const std::vector<std::string> args{"record", platform::path_to_utf8(record),
                                      std::to_string(reinterpret_cast<std::uintptr_t>(event)),
                                      "--user-data-dir=" + platform::path_to_utf8(dir.path() / "用户 1"),
                                      "--profile-directory=Default", "", "say \"hi\"\\"};
  ASSERT_TRUE(platform::start_detached(peer(), args, folder));
  wait_for_file(record, args.size() - 1);
  const auto lines = read_lines(record);
  ::CloseHandle(event);
  ASSERT_EQ(lines.size(), args.size() - 1);
  EXPECT_EQ(platform::path_from_utf8(lines[0]), folder);
  EXPECT_EQ(lines[1], "not inherited");
  for (std::size_t i = 3; i < args.size(); ++i) EXPECT_EQ(lines[i - 1], args[i]);
}

// The failure has to come back from the call itself, since a detached program gives the caller no
// later result to look at.
TEST(WindowsProcessStart, AMissingProgramIsAnError) {
  platform_test::TempDir dir;
  EXPECT_FALSE(platform::start_detached(dir.path() / "missing.exe", {}, std::nullopt));
}

// ---- registry fixtures -----------------------------------------------------

void write_text_value(HKEY root, const std::wstring& path, const std::wstring& name, const std::wstring& value,
                      DWORD type = REG_SZ) {
  // Opens the key, or creates it together with any missing parents. A failed ASSERT leaves only
  // this helper; the test carries on.
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr), ERROR_SUCCESS);
  // A null name addresses the key's default value. The size is in bytes and includes the
  // terminating NUL: "x" is stored as 4 bytes.
  ASSERT_EQ(::RegSetValueExW(key, name.empty() ? nullptr : name.c_str(), 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  ::RegCloseKey(key);
}

// Stores the bytes exactly as given, at any length, so that a test can also write a mark that is
// too short.
void write_binary_value(HKEY root, const std::wstring& path, const std::wstring& name, const std::vector<BYTE>& bytes) {
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(::RegSetValueExW(key, name.c_str(), 0, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size())), ERROR_SUCCESS);
  ::RegCloseKey(key);
}

// Reads a value of any type as raw bytes: the first call asks for the size, the second fetches the
// data. A missing key and a missing value both give nullopt.
std::optional<std::vector<BYTE>> read_value(HKEY root, const std::wstring& path, const std::wstring& name) {
  DWORD size = 0;
  if (::RegGetValueW(root, path.c_str(), name.c_str(), RRF_RT_ANY, nullptr, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  std::vector<BYTE> bytes(size);
  ::RegGetValueW(root, path.c_str(), name.c_str(), RRF_RT_ANY, nullptr, bytes.data(), &size);
  // The second call sets size to what it really wrote, which can be less than the first call asked
  // for.
  bytes.resize(size);
  return bytes;
}

// A key of the tests' own, removed with everything below it when the test ends.
class RegistryFixture {
 public:
  // Creates nothing by itself; the key comes into being with the first set(). A fixture can
  // therefore also stand for a key that only needs removing.
  RegistryFixture(HKEY root, std::wstring path) : root_(root), path_(std::move(path)) {}
  // A copy would delete the same key a second time, possibly while the other fixture is still in
  // use.
  RegistryFixture(const RegistryFixture&) = delete;
  RegistryFixture& operator=(const RegistryFixture&) = delete;
  // Results are ignored because the key may be gone already, for example when a fixture for a key
  // further down has removed it.
  ~RegistryFixture() { ::RegDeleteTreeW(root_, path_.c_str()); ::RegDeleteKeyW(root_, path_.c_str()); }
  void set(const std::wstring& name, const std::wstring& value, DWORD type = REG_SZ) const {
    write_text_value(root_, path_, name, value, type);
  }

 private:
  HKEY root_;
  std::wstring path_;
};

TEST(WindowsRegistry, ReadsTextValuesAsStoredAndListsSubkeys) {
  const std::wstring base = L"Software\\ZarnShopdeskTest\\Registry";
  // Sets no value. Declared first, it is destroyed last and removes the parent key that was
  // created on the way to the keys below it.
  RegistryFixture root(HKEY_CURRENT_USER, L"Software\\ZarnShopdeskTest");
  RegistryFixture key(HKEY_CURRENT_USER, base);
  key.set(L"", L"\"C:\\Apps\\chrome.exe\"");
  key.set(L"Expand", L"%ProgramFiles%\\x.exe", REG_EXPAND_SZ);
  key.set(L"Name", L"站斧浏览器");
  RegistryFixture first(HKEY_CURRENT_USER, base + L"\\First");
  first.set(L"DisplayName", L"x");
  RegistryFixture second(HKEY_CURRENT_USER, base + L"\\Second");
  second.set(L"DisplayName", L"y");

  // Loaded after every value is written, so the test holds whether the store reads the registry
  // here or on open().
  const auto store = platform::registry::Store::load();
  const auto opened = store.open(platform::registry::View::CurrentUser64, "Software\\ZarnShopdeskTest\\Registry");
  ASSERT_TRUE(opened);
  // Quotes and %ProgramFiles% come back untouched: removing quotes and expanding variables is left
  // to whoever uses the value.
  EXPECT_EQ(opened->value(""), "\"C:\\Apps\\chrome.exe\"");
  EXPECT_EQ(opened->value("Expand"), "%ProgramFiles%\\x.exe");
  EXPECT_EQ(opened->value("Name"), "站斧浏览器");
  EXPECT_EQ(opened->value("Missing"), std::nullopt);
  auto subkeys = opened->subkeys();
  // The registry promises no order for subkeys, so they are sorted before the comparison.
  std::sort(subkeys.begin(), subkeys.end());
  EXPECT_EQ(subkeys, (std::vector<std::string>{"First", "Second"}));
  // The key exists only in the user's hive, so a machine view that fell back to that hive would
  // fail here.
  EXPECT_FALSE(store.open(platform::registry::View::LocalMachine64, "Software\\ZarnShopdeskTest\\Registry"));
}

// ---- browser discovery through the registry --------------------------------

const platform::browser_discovery::Sources no_drives_or_processes{
    .fixed_drive_roots = [] { return std::vector<fs::path>{}; },
    .running_processes = [] { return std::vector<platform::browser_discovery::RunningProcess>{}; },
    .executable_of = [](std::uint32_t) { return std::optional<fs::path>{}; }};

// The known-folder variables point into the scratch folder for the test.
class KnownFolders {
 public:
  // Points each variable at a folder of the same name below root and keeps the old value. Browsers
  // really installed in those places are then out of sight of the discovery under test.
  explicit KnownFolders(const fs::path& root) {
    for (const wchar_t* name : names) {
      wchar_t value[MAX_PATH];
      const DWORD got = ::GetEnvironmentVariableW(name, value, MAX_PATH);
      // An unset variable reads as length 0 and is kept as nullopt. The destructor turns that into
      // a null value, which deletes the variable again instead of leaving it empty.
      saved_.emplace_back(got > 0 ? std::optional<std::wstring>(std::wstring(value, got)) : std::nullopt);
      ::SetEnvironmentVariableW(name, (root / name).c_str());
    }
  }
  KnownFolders(const KnownFolders&) = delete;
  KnownFolders& operator=(const KnownFolders&) = delete;
  // Entry i of saved_ belongs to names[i], because the constructor appends exactly one entry per
  // name.
  ~KnownFolders() {
    for (std::size_t i = 0; i < std::size(names); ++i)
      ::SetEnvironmentVariableW(names[i], saved_[i] ? saved_[i]->c_str() : nullptr);
  }
  // These serve as both variable names and folder names, so a test places a file for
  // ProgramFiles(x86) under root / "ProgramFiles(x86)".
  static constexpr const wchar_t* names[] = {L"APPDATA", L"LOCALAPPDATA", L"ProgramFiles(x86)", L"ProgramFiles"};

 private:
  std::vector<std::optional<std::wstring>> saved_;
};

// The temporary stream closes at the end of its statement, so the file is complete before the path
// is returned for use as the expected result.
fs::path make_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
  return path;
}

using platform::browser_discovery::Kind;

TEST(WindowsBrowserDiscovery, AppPathsInTheMachineHiveWithQuotes) {
  platform_test::TempDir dir;
  KnownFolders folders(dir.path());
  // The upper-case extension must still be accepted, and the path must come back as it is written
  // in the registry, without the quotes.
  const auto chrome = make_file(dir.path() / "Chrome Install" / "chrome.EXE");
  RegistryFixture app_path(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe");
  app_path.set(L"", L"\"" + chrome.wstring() + L"\"");
  const std::array kinds{Kind::Chrome};
  // With no drives and no processes to look at, and the known folders empty, the App Paths entry
  // is the only source that can supply this result.
  const auto found = platform::browser_discovery::discover_browser_executables(kinds, no_drives_or_processes);
  ASSERT_EQ(found.count(Kind::Chrome), 1u);
  EXPECT_EQ(found.at(Kind::Chrome), chrome);
}

TEST(WindowsBrowserDiscovery, UninstallEntriesByKeywordPrefix) {
  platform_test::TempDir dir;
  KnownFolders folders(dir.path());
  const auto se = make_file(dir.path() / "360" / "360se.exe");
  const auto ziniao = make_file(dir.path() / "Zi niao" / "Application" / "starter.exe");
  const std::wstring uninstall = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  RegistryFixture browser360(HKEY_CURRENT_USER, uninstall + L"ZarnTest360");
  browser360.set(L"DisplayName", L"360安全浏览器");
  // An icon value may carry an index after the path. Both the quotes and the ",0" have to go
  // before it names a file.
  browser360.set(L"DisplayIcon", L"\"" + se.wstring() + L"\",0");
  RegistryFixture vendor(HKEY_CURRENT_USER, uninstall + L"ZarnTestVendor");
  vendor.set(L"DisplayName", L"Ziniao SuperBrowser");
  // Here the entry names only a folder, with spaces around the quotes, and the program is found in
  // the Application folder below it.
  vendor.set(L"InstallLocation", L"  \"" + (dir.path() / "Zi niao").wstring() + L"\"  ");
  // Keywords are prefixes: this one names Google Chrome only after other words.
  RegistryFixture other(HKEY_CURRENT_USER, uninstall + L"ZarnTestOther");
  // The icon points to a chrome.exe that exists, so the display name is the only thing that can
  // rule this entry out.
  other.set(L"DisplayName", L"Helper for google chrome");
  other.set(L"DisplayIcon", (make_file(dir.path() / "other" / "chrome.exe")).wstring());

  const std::array kinds{Kind::Chrome, Kind::Browser360, Kind::Ziniao};
  const auto found = platform::browser_discovery::discover_browser_executables(kinds, no_drives_or_processes);
  EXPECT_EQ(found.count(Kind::Chrome), 0u);
  ASSERT_EQ(found.count(Kind::Browser360), 1u);
  EXPECT_EQ(found.at(Kind::Browser360), se);
  ASSERT_EQ(found.count(Kind::Ziniao), 1u);
  EXPECT_EQ(found.at(Kind::Ziniao), ziniao);
}

// Each of the three browsers is reachable through a different source, so one run shows that all
// the sources are consulted and their results merged.
TEST(WindowsBrowserDiscovery, KnownFoldersAndFixedDrivesAndProcesses) {
  platform_test::TempDir dir;
  KnownFolders folders(dir.path());
  const auto edge = make_file(dir.path() / L"ProgramFiles(x86)" / "Microsoft/Edge/Application" / "msedge.exe");
  const auto zhanfu = make_file(dir.path() / "drive" / "Program Files" / "ZhanFu" / L"站斧.exe");
  const auto ziniao = make_file(dir.path() / "elsewhere" / "ziniao.exe");
  // The process name is in capitals while the file on disk is not, so matching must ignore case.
  // The path itself comes from executable_of for process 7.
  const platform::browser_discovery::Sources sources{
      .fixed_drive_roots = [&] { return std::vector<fs::path>{dir.path() / "drive"}; },
      .running_processes = [] { return std::vector<platform::browser_discovery::RunningProcess>{{7, "ZINIAO.exe"}}; },
      .executable_of = [&](std::uint32_t pid) { return pid == 7 ? std::optional(ziniao) : std::nullopt; }};
  const std::array kinds{Kind::Edge, Kind::Zhanfu, Kind::Ziniao};
  const auto found = platform::browser_discovery::discover_browser_executables(kinds, sources);
  // Comparing the whole map also catches a kind that was found but not expected.
  const std::map<Kind, fs::path> expected{{Kind::Edge, edge}, {Kind::Zhanfu, zhanfu}, {Kind::Ziniao, ziniao}};
  EXPECT_EQ(found, expected);
}

// ---- start with Windows ----------------------------------------------------

constexpr const wchar_t* run_key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
// The approval mark is a separate value under this key, with the same name as the Run entry it
// applies to.
constexpr const wchar_t* approved_key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
// The narrow and wide forms have to stay the same text: the code under test gets the first, the
// registry helpers use the second.
constexpr std::string_view entry_name = "Zarn Shopdesk Test";
constexpr const wchar_t* entry_wide = L"Zarn Shopdesk Test";

// The entry's values in both hives, removed before and after each case.
class AutostartTest : public ::testing::Test {
 protected:
  // Clearing beforehand as well makes a case independent of values left by a run that was aborted.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // Covers the four places an entry or its mark can be. A value that is absent is the normal case,
  // so the results are ignored.
  static void clear() {
    for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
      for (const wchar_t* key : {run_key, approved_key}) ::RegDeleteKeyValueW(hive, key, entry_wide);
  }
  static std::optional<std::vector<BYTE>> value(HKEY hive, const wchar_t* key) { return read_value(hive, key, entry_wide); }
};

TEST_F(AutostartTest, EnableWritesQuotedProgramWithTrayAndIsEnabled) {
  const std::vector<std::string> args{"--tray"};
  const fs::path program = L"C:\\Program Files\\Valtmoren\\zarn-shopdesk.exe";
  ASSERT_TRUE(platform::autostart::enable("com.zarn.test", entry_name, program, args));
  // The second call repeats the first: enabling an entry that is already there must succeed and
  // leave the same text.
  ASSERT_TRUE(platform::autostart::enable("com.zarn.test", entry_name, program, args));
  // The prefix runs as an administrator: the machine-wide hive takes it.
  const auto data = value(HKEY_LOCAL_MACHINE, run_key);
  ASSERT_TRUE(data);
  // Built from the pointer alone, the string ends at the first NUL, so the stored data must
  // include its terminator.
  const std::wstring text(reinterpret_cast<const wchar_t*>(data->data()));
  EXPECT_EQ(text, L"\"C:\\Program Files\\Valtmoren\\zarn-shopdesk.exe\" --tray");
  EXPECT_EQ(platform::autostart::is_enabled("com.zarn.test", entry_name), true);
  ASSERT_TRUE(platform::autostart::disable("com.zarn.test", entry_name));
  EXPECT_FALSE(value(HKEY_LOCAL_MACHINE, run_key));
  EXPECT_EQ(platform::autostart::is_enabled("com.zarn.test", entry_name), false);
  // Disabling succeeds even when no entry is left to remove.
  EXPECT_TRUE(platform::autostart::disable("com.zarn.test", entry_name));
}

// An entry counts as enabled unless a mark in either hive disables it. A mark disables when it is
// long enough and its last eight bytes are not all zero, whichever hive holds the Run entry.
TEST_F(AutostartTest, StartupApprovedRule) {
  struct Case {
    const char* what;
    HKEY run_hive;
    std::optional<std::vector<BYTE>> machine_mark, user_mark;
    bool enabled;
  };
  const std::vector<BYTE> on{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The two marks differ in the first byte and in the last eight. The final case below shows which
  // decides: it starts with 0x03 as well, yet ends in eight zeros and counts as enabled.
  const std::vector<BYTE> off{0x03, 0, 0, 0, 0xA0, 0x1B, 0x3C, 0x55, 0x12, 0xD0, 0xD9, 0x01};
  const std::vector<Case> cases{
      {"no mark", HKEY_CURRENT_USER, std::nullopt, std::nullopt, true},
      {"marked enabled", HKEY_CURRENT_USER, std::nullopt, on, true},
      {"user disabled it", HKEY_CURRENT_USER, std::nullopt, off, false},
      {"disabled in the other hive", HKEY_CURRENT_USER, off, std::nullopt, false},
      {"machine entry, user mark disabled", HKEY_LOCAL_MACHINE, std::nullopt, off, false},
      {"a short mark does not count", HKEY_CURRENT_USER, std::nullopt, std::vector<BYTE>{0x03, 1, 1, 1, 1, 1, 1}, true},
      {"only the last 8 bytes count", HKEY_CURRENT_USER, std::nullopt, std::vector<BYTE>{0x03, 7, 7, 7, 0, 0, 0, 0, 0, 0, 0, 0}, true},
  };
  for (const auto& c : cases) {
    // SetUp clears only once for the whole test, so without this a mark from one row would still
    // apply to the next.
    clear();
    write_text_value(c.run_hive, run_key, entry_wide, L"\"C:\\x.exe\" --tray");
    if (c.machine_mark) write_binary_value(HKEY_LOCAL_MACHINE, approved_key, entry_wide, *c.machine_mark);
    if (c.user_mark) write_binary_value(HKEY_CURRENT_USER, approved_key, entry_wide, *c.user_mark);
    EXPECT_EQ(platform::autostart::is_enabled("com.zarn.test", entry_name), c.enabled) << c.what;
  }
}

TEST_F(AutostartTest, EnablingClearsTheUsersDisabledMark) {
  // The last eight bytes are not zero, so this mark would keep the entry disabled if enable()
  // wrote only the Run value.
  write_binary_value(HKEY_LOCAL_MACHINE, approved_key, entry_wide, {0x03, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8});
  const std::vector<std::string> args{"--tray"};
  ASSERT_TRUE(platform::autostart::enable("com.zarn.test", entry_name, L"C:\\x.exe", args));
  // The mark is overwritten with the enabled form instead of being deleted.
  EXPECT_EQ(value(HKEY_LOCAL_MACHINE, approved_key), (std::vector<BYTE>{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(platform::autostart::is_enabled("com.zarn.test", entry_name), true);
}

// ---- single instance -------------------------------------------------------

std::string unique_name(std::string_view stem) {
  // The process id separates test programs running at the same time, and the clock reading
  // separates names made within one process.
  return std::string(stem) + "." + std::to_string(::GetCurrentProcessId()) + "." +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(WindowsInstance, GlobalGuardIsTheNamedMutex) {
  const auto name = unique_name("Zarn.Test.Guard");
  auto first = platform::instance::GlobalGuard::acquire(name);
  ASSERT_TRUE(first);
  // Opening the mutex by its full name from outside the guard proves both the name and the Global
  // namespace, which other sessions share.
  HANDLE same = ::OpenMutexW(SYNCHRONIZE, FALSE, (L"Global\\" + wide(name)).c_str());
  EXPECT_NE(same, nullptr);
  // A mutex exists as long as any handle to it is open. Left open, this one would make the last
  // acquire below fail with AlreadyExists.
  if (same != nullptr) ::CloseHandle(same);
  // Windows lets the owning thread take a mutex again, so a plain wait would not refuse this
  // second guard; the refusal has to rest on the mutex already existing.
  auto second = platform::instance::GlobalGuard::acquire(name);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, platform::IoKind::AlreadyExists);
  // Assigning an empty guard gives up the held one, after which the same name can be acquired
  // again.
  first = platform::instance::GlobalGuard();  // released
  EXPECT_TRUE(platform::instance::GlobalGuard::acquire(name));
}

// The inner scope destroys the first listener before the second start. That start must then become
// the listener itself instead of handing over to an instance that is gone.
TEST(WindowsInstance, AfterTheFirstEndsTheNextStartListens) {
  const auto id = unique_name("com.zarn.test");
  {
    auto first = platform::instance::hand_over_or_listen(id, {}, nullptr);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->listener);
  }
  auto next = platform::instance::hand_over_or_listen(id, {}, nullptr);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->listener);
}

}  // namespace
