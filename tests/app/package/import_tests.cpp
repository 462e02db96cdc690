// The import's own steps on real files: entry names, the archive layout, the
// unpack limits, the downloaded manifest, the running-browser check and the
// dispatch-lock wait. Every failing unpack must leave no staging folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "cloud/cloud.hpp"
#include "cloud/cloud_log.hpp"
#include "fake_cloud.hpp"
#include "package/extension_package.hpp"
#include "package_fixture.hpp"
#include "shopdesk/build_settings.hpp"
#include "temp_state.hpp"

namespace {

using namespace package_test;
namespace app = zarn::app;

// Both slashes separate components, so `\x` is as absolute as `/x`. Device names are refused in
// any letter case and with any extension (`con.txt`, `LPT1`), including the superscript digit
// form, and so are trailing dots or spaces, reserved characters and control characters up to
// U+0085.
TEST(ZipEntryNames, WindowsPathRulesHoldOnEverySystem) {
  for (const char* unsafe : {"../x", "/x", "\\x", "C:/x", "./x", "ext/con.txt", "ext/LPT1", "ext/a.", "ext/a:b",
                             "ext/a ", "ext/../x", "ext/nul", "ext/COM\u00B9.js", "ext/a*b", "ext/a\x01", "", "/",
                             "ext/a\u0085b", "ext/a?"})
    EXPECT_EQ(app::safe_entry_components(unsafe).error(), app::entry_path_unsafe_text) << unsafe;
  // Near misses that must pass: `com10` has two digits and `console` merely starts with a device
  // name. A `.` or an empty component in the middle is dropped, although a leading `./` is
  // refused. The byte literal is split after \x81 because `b` and `e` are hex digits and would
  // otherwise be taken into the escape.
  const std::vector<std::pair<std::string, std::vector<std::string>>> safe = {
      {"ext/com10.js", {"ext", "com10.js"}},
      {"ext/console.js", {"ext", "console.js"}},
      {"a/./b", {"a", "b"}},
      {"ext\\js\\a.js", {"ext", "js", "a.js"}},
      {"ext/", {"ext"}},
      {"ext//a.js", {"ext", "a.js"}},
      {"\x81" "ber.txt", {"\u00FCber.txt"}},  // not UTF-8: code page 437
      {"\u00FCber.txt", {"\u00FCber.txt"}},
  };
  for (const auto& [name, components] : safe) {
    const auto got = app::safe_entry_components(name);
    // Stops before `*got` is read from a failed result.
    ASSERT_TRUE(got) << name << ": " << got.error();
    EXPECT_EQ(*got, components) << name;
  }
}

TEST(ZipLayout, TheRootOrExactlyOneFolderHoldsTheManifest) {
  using Names = std::vector<std::vector<std::string>>;
  // A manifest at the root decides the matter, even though two folders here also hold one. The
  // empty string stands for the root.
  const Names root = {{"manifest.json"}, {"ext", "manifest.json"}, {"b", "manifest.json"}};
  EXPECT_EQ(*app::find_manifest_entry(root), "");
  EXPECT_EQ(*app::find_manifest_entry(Names{{"ext", "manifest.json"}, {"ext", "js", "a.js"}}), "ext");
  // Without a root manifest, two candidates are an error and neither is picked.
  EXPECT_EQ(app::find_manifest_entry(Names{{"a", "manifest.json"}, {"b", "manifest.json"}}).error(),
            app::several_extension_folders_text);
  // One folder level is the limit: a manifest two levels down counts as missing, and so does one
  // spelled `Manifest.json`, since the name is matched case-sensitively.
  EXPECT_EQ(app::find_manifest_entry(Names{{"a", "b", "manifest.json"}}).error(), app::manifest_missing_text);
  EXPECT_EQ(app::find_manifest_entry(Names{{"ext", "Manifest.json"}}).error(), app::manifest_missing_text);
}

// Gives each test its own folder, with the archive beside the package folder, so that anything
// found in the package folder came from the unpack.
class Unpack : public ::testing::Test {
 protected:
  fs::path package() const { return temp.path() / "temu-extension-package"; }
  fs::path archive() const { return temp.path() / "package.zip"; }

  // The unpack's error; the package folder holds nothing else afterwards.
  std::string refused(const std::vector<Entry>& entries,
                      const std::vector<std::pair<std::string, std::string>>& renames = {}) {
    write_zip(archive(), entries, renames);
    auto unpacked = app::unpack_extension_zip(package(), archive());
    // This check does not stop the function, so the return below has to cope with an unexpected
    // success. It then gives an empty string, which matches none of the expected texts.
    EXPECT_FALSE(unpacked);
    EXPECT_EQ(names_in(package()), std::vector<std::string>{}) << "no staging folder is left";
    return unpacked ? std::string() : unpacked.error();
  }

  TempFolder temp;
  const std::string manifest = manifest_text("1.4.0");
};

TEST_F(Unpack, TheExtensionFolderBecomesTheStagingFolder) {
  write_zip(archive(), {{"ext/", ""}, {"ext/manifest.json", manifest}, {"ext/js/a.js", "a"}});
  auto unpacked = app::unpack_extension_zip(package(), archive());
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_TRUE(unpacked->staging().filename().string().starts_with(".tmp"));
  // Ten characters are `.tmp` plus six more.
  EXPECT_EQ(unpacked->staging().filename().string().size(), 10u);
  EXPECT_EQ(unpacked->manifest().version, "1.4.0");
  // The `ext` level is gone: `ext/js/a.js` is found directly as `js/a.js` in the staging folder.
  EXPECT_EQ(read_text(unpacked->staging() / "js" / "a.js"), "a");
  EXPECT_EQ(names_in(unpacked->staging()), (std::vector<std::string>{"js", "manifest.json"}));
  // Copied by value, because the assignment below destroys the package the path came from.
  const auto staging = unpacked->staging();
  // Putting an error into the result destroys the held package, and its destructor removes the
  // folder.
  unpacked = std::unexpected(std::string());
  EXPECT_FALSE(fs::exists(staging)) << "dropping the package removes its staging folder";
}

TEST_F(Unpack, AnArchiveRootUnpacksWhole) {
  // The folder entry `img/` has no files below it and must still be created.
  write_zip(archive(), {{"manifest.json", manifest}, {"worker.js", "w"}, {"img/", ""}});
  auto unpacked = app::unpack_extension_zip(package(), archive());
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_EQ(names_in(unpacked->staging()), (std::vector<std::string>{"img", "manifest.json", "worker.js"}));
}

TEST_F(Unpack, EachFaultHasItsTextAndLeavesNothingBehind) {
  struct Case {
    const char* label;
    std::vector<Entry> entries;
    std::vector<std::pair<std::string, std::string>> renames;
    std::string_view text;
  };
  // One fault to a row, with an otherwise acceptable manifest where the fault allows it. The third
  // value of an entry marks it as a symbolic link, and the rename pair produces a duplicate name
  // that a plain list of files could not. The last manifest differs from a good one only in its
  // key.
  const std::vector<Case> cases = {
      {"unsafe path", {{"ext/manifest.json", manifest}, {"../x", "x"}}, {}, app::entry_path_unsafe_text},
      {"two extension folders", {{"a/manifest.json", manifest}, {"b/manifest.json", manifest}}, {},
       app::several_extension_folders_text},
      {"manifest too deep", {{"a/b/manifest.json", manifest}}, {}, app::manifest_missing_text},
      {"file outside", {{"ext/manifest.json", manifest}, {"readme.txt", "r"}}, {}, app::entry_outside_text},
      {"one name twice", {{"ext/manifest.json", manifest}, {"ext/a.js", "1"}, {"ext/b.js", "2"}},
       {{"ext/b.js", "ext/a.js"}}, app::entry_file_exists_text},
      {"symbolic link", {{"ext/manifest.json", manifest}, {"ext/link", "/etc/passwd", true}}, {},
       app::entry_symlink_text},
      {"not our extension", {{"ext/manifest.json", manifest_text("1.4.0", other_key)}}, {},
       app::manifest_other_extension_text},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.entries, c.renames), c.text) << c.label;
}

// The central directory reads, but an entry's own header is damaged: the
// extra field its local header declares runs past the end of the archive.
TEST_F(Unpack, ADamagedLocalHeaderIsAnUnreadableEntry) {
  // Two entries, so that the manifest's header stays intact and only the script's is damaged.
  write_zip(archive(), {{"ext/manifest.json", manifest}, {"ext/a.js", "a"}});
  std::string bytes = read_text(archive());
  // The signature that opens a local file header in a ZIP. The fixed part is 30 bytes long and the
  // file name follows it, so the search compares the name at offset 30 and moves on until it
  // reaches `ext/a.js`.
  const std::string header = std::string("PK\x03\x04", 4);
  std::size_t at = bytes.find(header);
  while (at != std::string::npos && bytes.compare(at + 30, 8, "ext/a.js") != 0) at = bytes.find(header, at + 1);
  ASSERT_NE(at, std::string::npos);
  // Together the two bytes make a length of 65535, far more than this small archive holds. The
  // central directory keeps its own copy of that length, so the archive still opens and lists its
  // entries.
  bytes[at + 28] = '\xff';  // the local extra field's length, little-endian
  bytes[at + 29] = '\xff';
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // the unpack opens the file.
  std::ofstream(archive(), std::ios::binary | std::ios::trunc) << bytes;

  auto unpacked = app::unpack_extension_zip(package(), archive());
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error(), app::entry_unreadable_text);
  EXPECT_EQ(names_in(package()), std::vector<std::string>{}) << "no staging folder is left";
}

TEST_F(Unpack, ArchivesThatAreNotArchivesAreRefused) {
  // Three inputs with three different answers: a file without ZIP structure is damaged, a missing
  // path cannot be opened, and a folder gets the size text.
  write_file(archive(), "not a zip");
  EXPECT_EQ(app::unpack_extension_zip(package(), archive()).error(), app::archive_damaged_text);
  EXPECT_EQ(app::unpack_extension_zip(package(), temp.path() / "missing.zip").error(), app::archive_open_failed_text);
  EXPECT_EQ(app::unpack_extension_zip(package(), temp.path()).error(), app::archive_too_large_text) << "a folder";
  EXPECT_EQ(names_in(package()), std::vector<std::string>{});
}

// The package folder is checked for being a link before anything is created in it, so the folder
// behind the link stays empty.
TEST_F(Unpack, APackageFolderThatIsALinkStopsTheImport) {
  fs::create_directories(temp.path() / "elsewhere");
  fs::create_directory_symlink(temp.path() / "elsewhere", package());
  write_zip(archive(), {{"manifest.json", manifest}});
  EXPECT_EQ(app::unpack_extension_zip(package(), archive()).error(), app::package_reparse_point_text);
  EXPECT_EQ(names_in(temp.path() / "elsewhere"), std::vector<std::string>{});
}

TEST_F(Unpack, TwentyThousandEntriesAreReadOneMoreIsRefusedBeforeAnyIsExamined) {
  // Names of the extension folder itself ("ext" and separators only), which
  // the unpack skips: the count is what is tested, not the file system.
  std::vector<Entry> entries = {{"ext/manifest.json", manifest}};
  // Starting at 1 leaves room for the manifest already in the list, so the total is exactly the
  // limit.
  for (std::size_t i = 1; i < app::archive_entry_limit; ++i) {
    std::string name = "ext";
    // Each bit of `i` picks one separator, which makes every name distinct as raw text: 15 bits
    // give 32768 names, enough for 20000. For i = 1 the name is `ext`, one backslash, then 14
    // slashes, and it still resolves to `ext` alone.
    for (std::size_t bit = 0; bit < 15; ++bit) name.push_back((i >> bit) & 1 ? '\\' : '/');
    entries.push_back({name, ""});
  }
  write_zip(archive(), entries);
  EXPECT_TRUE(app::unpack_extension_zip(package(), archive()));
  // This entry is both one too many and unsafe. Getting the count text rather than the path text
  // shows that the count is judged first.
  entries.push_back({"../unsafe", ""});
  EXPECT_EQ(refused(entries), app::archive_too_many_entries_text);
}

// The temporary file is made only once the head is accepted: with no usable
// temporary folder, a refused head still answers its own text.
TEST(PackageDownload, TheHeadIsJudgedBeforeTheTemporaryFileIsMade) {
  fake_cloud::FakeCloud fake;
  TempFolder temp;
  // The folder is never created, so any attempt to make a temporary file there fails.
  const test_support::ScopedEnv tmpdir("TMPDIR", (temp.path() / "missing").string());
  fake_cloud::Reply redirect = fake_cloud::html(302);
  redirect.headers.emplace_back("Location", "/elsewhere.zip");
  struct Case {
    const char* label;
    fake_cloud::Reply reply;
    std::string_view text;
  };
  // The accepted row is the control: it passes the status check and then fails on the temporary
  // file, which proves the folder is unusable. Without it, the two refusals would say nothing
  // about order.
  const Case cases[] = {
      {"not found", fake_cloud::html(404), app::download_status_text},
      {"redirect", redirect, app::download_status_text},
      {"accepted", fake_cloud::reply(200, "PK"), app::download_temp_failed_text},
  };
  for (const auto& c : cases) {
    // Scripts the same route again for each row, so the address stays the same and only the reply
    // changes.
    fake.script("GET", "/package.zip", c.reply);
    auto archive = app::download_extension_package(fake.origin() + "/package.zip");
    ASSERT_FALSE(archive) << c.label;
    EXPECT_EQ(archive.error(), c.text) << c.label;
  }
}

// "1.4" and "1.4.0" may mean the same release but are different text, so they do not match.
// Permission names are case-sensitive as well, so `NativeMessaging` does not count. The key is
// empty throughout and this check does not object to it.
TEST(DownloadedManifest, VersionByteForByteAndTheNativeMessagingPermission) {
  model::Manifest manifest{.manifest_version = 3, .version = "1.4", .key = "", .permissions = {"nativeMessaging"}};
  EXPECT_EQ(app::check_downloaded_manifest(manifest, "1.4.0").error(), app::downloaded_version_differs_text);
  manifest.version = "1.4.0";
  EXPECT_TRUE(app::check_downloaded_manifest(manifest, "1.4.0"));
  manifest.permissions = {"storage", "NativeMessaging"};
  EXPECT_EQ(app::check_downloaded_manifest(manifest, "1.4.0").error(), app::native_messaging_missing_text);
}

TEST(ManagedBrowser, AUserDataFolderInsideTheProfilesFolderBlocksTheUpdate) {
  TempFolder temp;
  const auto profiles = temp.path() / "browser-profiles";
  // Despite the name, a true result means the update may go on; a running managed browser is
  // reported as the error.
  EXPECT_TRUE(app::managed_browser_running(profiles)) << "no profiles folder: nothing can run";
  fs::create_directories(profiles / "3" / "1");
  fs::create_directories(temp.path() / "other");
  {
    // Neither process may block: the first uses a folder outside the profiles, the second names a
    // path inside them that does not exist. Both end with this block, before the real case starts.
    ProcessWithArgument elsewhere("--user-data-dir=" + (temp.path() / "other").string());
    ProcessWithArgument vanished("--user-data-dir=" + (profiles / "9" / "gone").string());
    EXPECT_TRUE(app::managed_browser_running(profiles));
  }
  ProcessWithArgument managed("--user-data-dir=" + (profiles / "3" / "1").string());
  EXPECT_EQ(app::managed_browser_running(profiles).error(), app::managed_browser_running_text);
}

// Feeds the check a made-up process table, so ownership and an unreadable list can be tested
// without other accounts.
TEST(ManagedBrowser, OnlyTheUsersOwnProcessesCount) {
  TempFolder temp;
  const auto profiles = temp.path() / "browser-profiles";
  fs::create_directories(profiles / "3" / "1");
  fs::create_directories(temp.path() / "other");
  const auto on = [](const fs::path& folder) { return "--user-data-dir=" + folder.string(); };
  using Table = std::vector<platform::ProcessCommandLine>;
  struct Case {
    std::string name;
    // A callable rather than a list, so a row can also return a failure. The lambdas refer to
    // locals of this test and must not outlive it.
    app::ProcessTable table;
    std::optional<std::string_view> text;  // none: the update may go on
  };
  // The user's row puts another account's process first and the profile argument last, so the
  // check has to go on past both. A table that cannot be read blocks the update, since a running
  // browser cannot then be ruled out.
  const std::vector<Case> cases = {
      {"another account's process on a managed profile",
       [&] { return Table{{.current_user = false, .args = {"chromium", on(profiles / "3" / "1")}}}; }, std::nullopt},
      {"the user's process on a managed profile",
       [&] {
         return Table{{.current_user = false, .args = {"sleep"}},
                      {.current_user = true, .args = {"chromium", "--no-first-run", on(profiles / "3" / "1")}}};
       },
       app::managed_browser_running_text},
      {"the user's process on another folder",
       [&] { return Table{{.current_user = true, .args = {"chromium", on(temp.path() / "other")}}}; }, std::nullopt},
      {"no process table",
       [] { return platform::IoResult<Table>(std::unexpected(platform::IoError::custom(platform::IoKind::PermissionDenied, "hidden"))); },
       app::process_list_failed_text},
  };
  for (const auto& c : cases) {
    const auto checked = app::managed_browser_running(profiles, c.table);
    if (c.text) {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), *c.text) << c.name;
    } else {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    }
  }
}

// Repeats the ownership rule against the real process table, which takes a real process under a
// second account.
TEST(ManagedBrowser, AnotherAccountsProcessOnTheProfileDoesNotBlockTheUpdate) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a process as another account needs root";
  TempFolder temp;
  const auto profiles = temp.path() / "browser-profiles";
  fs::create_directories(profiles / "3" / "1");
  const std::string argument = "--user-data-dir=" + (profiles / "3" / "1").string();
  ProcessWithArgument theirs(argument, 65534);
  const auto table = platform::process_command_lines();
  ASSERT_TRUE(table);
  // Makes sure the process was actually listed. Otherwise the success below could come from a
  // table that had simply missed it.
  EXPECT_TRUE(std::ranges::any_of(*table, [&](const platform::ProcessCommandLine& process) {
    return !process.current_user && std::ranges::find(process.args, argument) != process.args.end();
  })) << "the table lists the other account's process as not the user's";
  EXPECT_TRUE(app::managed_browser_running(profiles));
}

TEST(ImportWait, ADispatchLockHeldTooLongKeepsThePackage) {
  TempFolder temp;
  std::vector<std::string> lines;
  std::mutex mutex;
  // The mutex guards `lines` in case the log is written from another thread. The observer refers
  // to locals of this test, so it has to be removed before they go.
  zarn::cloud::set_log_observer([&](std::string_view, zarn::app::LogLevel, std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  auto cloud = zarn::cloud::new_cloud(temp.path() / "state.sqlite3");
  const auto package = app::extension_package_paths(temp.path());
  // A staging folder made by hand, so the import can be tested without an archive or an unpack.
  write_package(package.package_folder / ".tmpWait00", "1.4.0");
  app::UnpackedPackage unpacked(package.package_folder / ".tmpWait00", {.manifest_version = 3, .version = "1.4.0", .key = "", .permissions = {}});
  const app::ImportSettings short_wait{.dispatch_wait = std::chrono::milliseconds(250)};
  // Held throughout the first import, so its wait of 250 ms has to run out.
  std::unique_lock held(*cloud.dispatch_lock);
  const auto imported =
      app::import_extension_package(package, unpacked, temp.path() / "state.sqlite3", cloud, "owner", short_wait);
  // Removed before the second import, so `lines` holds only what the first one logged; the count
  // of one below relies on that.
  zarn::cloud::set_log_observer({});
  EXPECT_EQ(imported.error(), app::dispatch_check_busy_text);
  EXPECT_FALSE(fs::exists(package.package_folder / "current"));

  // With the lock free, the same unpacked package gets past the wait and reaches the task state,
  // whose file lies in a folder that does not exist.
  held.unlock();
  EXPECT_EQ(app::import_extension_package(package, unpacked, temp.path() / "missing" / "state.sqlite3", cloud, "owner",
                                          short_wait)
                .error(),
            app::task_state_unknown_text)
      << "a task state that cannot be read stops the switch";
  EXPECT_FALSE(fs::exists(package.package_folder / "current"));
  // Taking the lock succeeds only if the failed import gave it back. The test then owns it and
  // must release it by hand.
  EXPECT_TRUE(cloud.dispatch_lock->try_lock()) << "released on the way out";
  cloud.dispatch_lock->unlock();
  // The log line is checked only in builds with test seams; the checks above apply to every build.
  if constexpr (shopdesk::build::test_seams) {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("event=extension_package_import_blocked reason=dispatch_check_unavailable wait_ms="))
        << lines[0];
    // The waiting time is the last value on the line, so the text after the final `=` is the
    // number. It may exceed 250 but not fall short of it.
    EXPECT_GE(std::stoi(lines[0].substr(lines[0].rfind('=') + 1)), 250);
  }
}

}  // namespace
