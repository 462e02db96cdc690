// The diagnostics commands through the real router and set-up over
// HeadlessShell, and the pruning that set-up starts.
#include <chrono>
#include <set>
#include <thread>

#include "diagnostic_logs.hpp"
#include "diagnostics/diagnostics_export.hpp"
#include "export_fixture.hpp"
#include "shell_fixture.hpp"
#include "zip_reader.hpp"

namespace zarn::testing {
namespace {

using desktop_core::DiagnosticCategory;
namespace fs = std::filesystem;

// Runs the commands against a started app whose home folder belongs to the test. Tests that need
// files in place before the first pruning write them before start_with_downloads(); the others
// change folders after it.
class DiagnosticsCommandsTest : public ShellTest {
 protected:
  fs::path downloads() const { return home_.root() / "Downloads"; }
  fs::path logs() const { return data_dir() / "logs"; }

  // Archives or temporary files anywhere in the home folder.
  static std::size_t archives_under(const fs::path& root) {
    // Counts by name prefix at every depth, so an archive or temporary file put in the wrong
    // folder is found too. The iterator throws if the root itself is missing.
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".tmp") || name.starts_with("Valtmoren")) ++count;
    }
    return count;
  }

  // Returns void because gtest's fatal ASSERT macros can be used only in such functions. Downloads
  // exists before the start, so a test that wants it missing removes it afterwards.
  void start_with_downloads() {
    fs::create_directories(downloads());
    start();
    ASSERT_TRUE(app_->setup()) << app_->setup().error();
  }
};

TEST_F(DiagnosticsCommandsTest, ExportFromTheFocusedMainWindowAnswersPathRevealedAndPassword) {
  start_with_downloads();
  // The export reads the real clock, which may pass midnight UTC+8 during
  // the test: the file the start wrote is then yesterday's, and the other
  // files lie a day clear of the seven days' edge, which the export body's
  // own tests hold at a pinned instant.
  const auto written = test_support::diagnostic_files(logs(), "task-diagnostics");
  ASSERT_FALSE(written.empty());
  const std::string started = written.front().filename().string();
  std::set<std::string> expected;
  for (const auto& file : written) expected.insert(file.filename().string());
  // If midnight passes, an age of 5 days becomes 6 and is still exported, while the 8 days of the
  // user-actions file below become 9 and stay out.
  const std::string five_days = dated_name(DiagnosticCategory::ServerRequests, 5);
  expected.insert(five_days);
  // 3 MiB is 3,145,728 bytes, so the cut at 2,097,152 must drop the last 1,048,576. Numbered lines
  // make a cut from the wrong end visible.
  const std::string big = numbered_lines(3 * 1024 * 1024);
  write_text(logs() / five_days, big);
  write_text(logs() / dated_name(DiagnosticCategory::UserActions, 8), "old\n");
  app_->backend().set_pointer("main", true, true);

  const auto reply = app_->command("main", "export_task_diagnostics");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto answer = shell::Json::parse(reply.body);
  // Collected into a vector, so the order of the fields in the reply is held as well as their
  // names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "revealed", "password"}));

  const fs::path archive_path = answer["path"].get<std::string>();
  const auto password = answer["password"].get<std::string>();
  EXPECT_EQ(archive_path.parent_path(), downloads());
  EXPECT_TRUE(archive_path.filename().string().starts_with("Valtmoren加密诊断日志-"));
  EXPECT_EQ(password.size(), 32u);
  EXPECT_TRUE(answer["revealed"].get<bool>());
  EXPECT_EQ(app_->opener().revealed(), std::vector<std::string>{archive_path.string()});
  // One name in the folder means the archive is there and no temporary file was left beside it.
  EXPECT_EQ(names_in(downloads()), std::vector<std::string>{archive_path.filename().string()});

  ZipArchive archive(archive_path);
  const auto names = archive.names();
  // Compared as sets, since the order of entries does not matter here. The file 8 days old must be
  // absent.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  const auto cut = archive.read(five_days, password.c_str()).value();
  EXPECT_EQ(cut.size(), 2'097'152u);
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
  EXPECT_TRUE(cut == big.substr(0, 2'097'152));
  EXPECT_NE(archive.read(started, password.c_str()).value().find("event=desktop_started"), std::string::npos);
  EXPECT_FALSE(archive.read(started, nullptr));
}

// The cases share one running app and one home folder, so their order matters: logs_exists = false
// deletes the logs folder and no later step restores it, which is why that case is last.
TEST_F(DiagnosticsCommandsTest, ExportIsRefusedBeforeAnyFileIsMade) {
  struct Case {
    const char* label;
    bool focused;
    bool inside;
    bool downloads_blocked;  // a plain file where the folder would be made
    bool logs_exists;
    std::string text;
  };
  const Case cases[] = {
      {"pointer outside", true, false, false, true, std::string(app::shortcut_refused_text)},
      {"another window has the focus", false, true, false, true, std::string(app::shortcut_refused_text)},
      {"Downloads folder cannot be made", true, true, true, true, std::string(app::no_downloads_text)},
      {"no logs folder", true, true, false, false, std::string(app::nothing_to_export_text)},
  };
  start_with_downloads();
  for (const auto& c : cases) {
    // Clears whatever the previous case left, be it a folder or the plain file that blocked it.
    fs::remove_all(downloads());
    if (c.downloads_blocked)
      write_text(downloads(), "not a folder\n");
    else
      fs::create_directories(downloads());
    if (!c.logs_exists) fs::remove_all(logs());
    app_->backend().set_pointer("main", c.focused, c.inside);

    const auto reply = app_->command("main", "export_task_diagnostics");
    EXPECT_EQ(reply.status, 400) << c.label;
    EXPECT_EQ(error_text(reply), c.text) << c.label;
    // names_in() swallows the error of listing a plain file and gives an empty list, so this holds
    // in the blocked case too. The count over the whole home folder then covers files made
    // elsewhere.
    EXPECT_TRUE(names_in(downloads()).empty()) << c.label;
    EXPECT_EQ(archives_under(home_.root()), 0u) << c.label;
  }
  // Checked once after the loop, as the opener gathers its calls over all the cases.
  EXPECT_TRUE(app_->opener().revealed().empty());
}

// A home without the Downloads folder, as on a fresh account that never ran
// xdg-user-dirs: the export makes the folder, private, and writes there.
TEST_F(DiagnosticsCommandsTest, ExportMakesAMissingDownloadsFolder) {
  start_with_downloads();
  // Removed only after the set-up, so the export command itself has to make the folder.
  fs::remove_all(downloads());
  app_->backend().set_pointer("main", true, true);

  const auto reply = app_->command("main", "export_task_diagnostics");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const fs::path archive_path = shell::Json::parse(reply.body)["path"].get<std::string>();
  EXPECT_EQ(archive_path.parent_path(), downloads());
  EXPECT_EQ(names_in(downloads()), std::vector<std::string>{archive_path.filename().string()});
  // owner_all is mode 0700. The mask leaves out the set-user-ID, set-group-ID and sticky bits,
  // which are not part of this check.
  EXPECT_EQ(fs::status(downloads()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(DiagnosticsCommandsTest, ShortcutIsAvailableOnlyWithFocusAndPointerInside) {
  struct Case {
    bool focused;
    bool inside;
    const char* answer;
  };
  start_with_downloads();
  // All four combinations: only focus and pointer together give true. Unlike the export, which
  // answers 400 when either is lacking, this query answers 200 with a bare JSON boolean.
  for (const Case c : {Case{true, true, "true"}, Case{true, false, "false"}, Case{false, true, "false"},
                       Case{false, false, "false"}}) {
    app_->backend().set_pointer("main", c.focused, c.inside);
    const auto reply = app_->command("main", "diagnostic_shortcut_available");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.answer) << c.focused << c.inside;
  }
}

TEST_F(DiagnosticsCommandsTest, OpeningTheLogsFolderMakesItAgainWhenDeleted) {
  start_with_downloads();
  fs::remove_all(logs());
  const auto reply = app_->command("main", "open_task_diagnostics");
  EXPECT_EQ(reply.status, 200) << reply.body;
  // The command has no value to return, so its success is the JSON null.
  EXPECT_EQ(reply.body, "null");
  EXPECT_TRUE(fs::is_directory(logs()));
  EXPECT_EQ(app_->opener().opened(), std::vector<std::string>{logs().string()});
}

TEST_F(DiagnosticsCommandsTest, StartPrunesOldDatedFilesOnlyAndFollowsNoLink) {
  fs::create_directories(logs());
  const fs::path victim = home_.root() / "victim.log";
  write_text(victim, "outside the logs folder\n");
  // A day clear of the seven days' edge (held at a pinned instant by the
  // pruning's own tests): the start may come after midnight UTC+8.
  const std::vector<std::string> old = {
      dated_name(DiagnosticCategory::PluginMessaging, 7),
      dated_name(DiagnosticCategory::UserActions, 30),
  };
  // The first two are real dated names that are too young to prune. The last three must survive
  // whatever their age: one has no category, one has no date, and one has month 13, which is no
  // calendar date.
  const std::vector<std::string> kept = {
      dated_name(DiagnosticCategory::PluginMessaging, 5),
      dated_name(DiagnosticCategory::UserActions, 0),
      "notes.log",
      "task-diagnostics_.log",
      "plugin-messaging-2026-13-01.log",
  };
  // At 9 days this name is old enough to be pruned, so only its being a link keeps it.
  const std::string link = dated_name(DiagnosticCategory::ServerRequests, 9);
  // Written before the start, because the first pruning would otherwise run without them.
  for (const auto& name : old) write_text(logs() / name, "old\n");
  for (const auto& name : kept) write_text(logs() / name, "kept\n");
  fs::create_symlink(victim, logs() / link);

  start_with_downloads();
  // The first pruning runs as the task starts; wait for it to be seen.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Pruning runs beside the test, so this polls every 20 ms for at most 30 seconds. Running out of
  // time is not a failure in itself; the checks below then report which old file is still there.
  while ((fs::exists(logs() / old[0]) || fs::exists(logs() / old[1])) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  for (const auto& name : old) EXPECT_FALSE(fs::exists(logs() / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(read_text(logs() / name), "kept\n") << name;
  EXPECT_TRUE(fs::is_symlink(logs() / link));
  // The link's survival alone would not show that its target was left untouched.
  EXPECT_EQ(read_text(victim), "outside the logs folder\n");
}

}  // namespace
}  // namespace zarn::testing
