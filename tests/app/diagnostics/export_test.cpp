// The export body on folders of its own: which files go in, how they are
// cut, what the answer holds, and that every failure leaves the Downloads
// folder as it was.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <string>

#include "diagnostics/diagnostics_export.hpp"
#include "export_fixture.hpp"
#include "zip_reader.hpp"

namespace zarn::testing {
namespace {

using desktop_core::DiagnosticCategory;
namespace fs = std::filesystem;

constexpr std::size_t mib = 1024 * 1024;

// The export's instant: the last second of 2026-12-14 at UTC+8, so that the
// files' ages are those of that day whenever the test runs.
constexpr std::int64_t export_at = platform::days_from_civil(2026, 12, 15) * 86400 - platform::utc_plus_8_seconds - 1;

// Calls the export body directly, without app or router, on the logs_ and downloads_ folders that
// ExportFolders makes under a fresh temporary root and removes afterwards.
class ExportTest : public ExportFolders {
 protected:
  // Passes the pinned instant, which is also the one the tests give to dated_name(), so that both
  // count from the same day. Age 0 is 2026-12-14, age 6 is 2026-12-08 and age 7 is 2026-12-07.
  shell::Result<model::DiagnosticsExport, std::string> run_export(ScriptedOpener& opener) {
    return app::export_diagnostics_archive_at(logs_, downloads_, opener, export_at);
  }
  // Needs no password, since the names in the archive can be listed without one. The set drops the
  // order of the entries.
  std::set<std::string> entry_names(const fs::path& archive) {
    const auto names = ZipArchive(archive).names();
    return {names.begin(), names.end()};
  }
};

TEST_F(ExportTest, RecentFilesGoInCutToTheLimitUnderAFreshPassword) {
  const std::string today = dated_name(DiagnosticCategory::TaskDiagnostics, 0, export_at);
  // The two sides of the edge: an age of 6 days is the oldest that goes in, and 7 days is the
  // first that stays out.
  const std::string six_days = dated_name(DiagnosticCategory::ServerRequests, 6, export_at);
  const std::string seven_days = dated_name(DiagnosticCategory::UserActions, 7, export_at);
  const std::string big = numbered_lines(3 * mib);
  write_text(logs_ / today, "[today] event=desktop_started\n");
  write_text(logs_ / six_days, big);
  write_text(logs_ / seven_days, "[old] event=user_action\n");
  write_text(logs_ / "notes.log", "not a diagnostic file\n");

  ScriptedOpener opener;
  const auto exported = run_export(opener);
  ASSERT_TRUE(exported) << exported.error();

  const std::string name = exported->path.filename().string();
  EXPECT_EQ(exported->path.parent_path(), downloads_);
  // The name ends in a random UUID of version 4: the third group starts with the version digit 4
  // and the fourth with a variant digit from 8 to b.
  EXPECT_TRUE(std::regex_match(
      name, std::regex("Valtmoren加密诊断日志-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.zip")))
      << name;
  // The same UUID form without hyphens: 12 + 1 + 3 + 1 + 15 gives 32 hex digits.
  EXPECT_TRUE(std::regex_match(exported->password, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")))
      << exported->password;
  EXPECT_TRUE(exported->revealed);
  EXPECT_EQ(opener.revealed(), std::vector<fs::path>{exported->path});
  // No temporary file is left beside the archive.
  EXPECT_EQ(names_in(downloads_), std::vector<std::string>{name});

  ZipArchive archive(exported->path);
  // Fatal, because the reads below need an open archive.
  ASSERT_TRUE(archive.is_open());
  EXPECT_EQ(entry_names(exported->path), (std::set<std::string>{today, six_days}));
  const auto cut = archive.read(six_days, exported->password.c_str()).value();
  EXPECT_EQ(cut.size(), 2'097'152u);
  EXPECT_TRUE(cut == big.substr(0, 2'097'152));
  EXPECT_EQ(archive.read(today, exported->password.c_str()).value(), "[today] event=desktop_started\n");
  // The error code is checked, not just the failure, to show that the entry is refused for want of
  // a password and not for damage.
  EXPECT_EQ(archive.read(today, nullptr).error(), ZIP_ER_NOPASSWD);
}

TEST_F(ExportTest, TwoExportsMakeTwoArchivesEachOpeningOnlyWithItsOwnPassword) {
  const std::string today = dated_name(DiagnosticCategory::PluginMessaging, 0, export_at);
  write_text(logs_ / today, "event=plugin_message\n");
  ScriptedOpener opener;
  // Both runs have the same files and the same instant, so the differing paths and passwords
  // cannot come from the clock or the input.
  const auto first = run_export(opener);
  const auto second = run_export(opener);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path, second->path);
  EXPECT_NE(first->password, second->password);
  // The second export must add an archive and not replace the first.
  EXPECT_EQ(names_in(downloads_).size(), 2u);
  EXPECT_TRUE(ZipArchive(first->path).read(today, first->password.c_str()));
  EXPECT_FALSE(ZipArchive(first->path).read(today, second->password.c_str()));
  EXPECT_FALSE(ZipArchive(second->path).read(today, first->password.c_str()));
}

// Each case starts from empty logs and Downloads folders, and its arrange function then makes the
// one state that must fail.
TEST_F(ExportTest, FailuresAnswerTheirTextAndLeaveNothingBehind) {
  struct Case {
    const char* label;
    std::function<void(const fs::path& logs, const fs::path& downloads)> arrange;
    std::string text;
  };
  const Case cases[] = {
      {"no logs folder", [](const fs::path& logs, const fs::path&) { fs::remove_all(logs); },
       std::string(app::nothing_to_export_text)},
      {"empty logs folder", [](const fs::path&, const fs::path&) {}, std::string(app::nothing_to_export_text)},
      {"only files of other names and old ones",
       [](const fs::path& logs, const fs::path&) {
         write_text(logs / "notes.log", "x\n");
         write_text(logs / "task-diagnostics_.log", "x\n");
         write_text(logs / dated_name(DiagnosticCategory::TaskDiagnostics, 7, export_at), "x\n");
         // A folder with a valid name of today: the name alone does not make something exportable.
         fs::create_directories(logs / dated_name(DiagnosticCategory::UserActions, 0, export_at));
       },
       std::string(app::nothing_to_export_text)},
      {"Downloads folder gone since it was found",
       [](const fs::path& logs, const fs::path& downloads) {
         write_text(logs / dated_name(DiagnosticCategory::TaskDiagnostics, 0, export_at), "x\n");
         // The export body does not make the folder again, so it fails at its temporary file. The
         // missing Downloads folder made anew in the command's tests is the work of the command
         // around it.
         fs::remove_all(downloads);
       },
       std::string(app::temp_file_failed_text)},
  };
  for (const auto& c : cases) {
    // Removes the whole root, so that no case inherits files or a missing folder from the one
    // before.
    fs::remove_all(root_);
    fs::create_directories(logs_);
    fs::create_directories(downloads_);
    c.arrange(logs_, downloads_);
    ScriptedOpener opener;
    const auto exported = run_export(opener);
    ASSERT_FALSE(exported) << c.label;
    EXPECT_EQ(exported.error(), c.text) << c.label;
    // names_in() gives an empty list for a missing folder, so this also holds where the case
    // removed Downloads.
    EXPECT_TRUE(names_in(downloads_).empty()) << c.label;
    EXPECT_TRUE(opener.revealed().empty()) << c.label;
  }
}

// Showing the file comes after the archive is complete, so its outcome changes only the revealed
// flag. An error from the opener and its answer false, for a folder opened without the selection,
// are treated alike.
TEST_F(ExportTest, AnArchiveThatCannotBeShownSelectedIsKeptAndNotRevealed) {
  const std::string today = dated_name(DiagnosticCategory::UserActions, 0, export_at);
  write_text(logs_ / today, "event=user_action\n");
  for (const auto reveal : {ScriptedOpener::Reveal::Fails, ScriptedOpener::Reveal::FolderOnly}) {
    // Emptied for each round, so that the single name expected below is this round's archive.
    fs::remove_all(downloads_);
    fs::create_directories(downloads_);
    ScriptedOpener opener(reveal);
    const auto exported = run_export(opener);
    ASSERT_TRUE(exported) << exported.error();
    EXPECT_FALSE(exported->revealed);
    EXPECT_EQ(names_in(downloads_), std::vector<std::string>{exported->path.filename().string()});
    EXPECT_TRUE(ZipArchive(exported->path).read(today, exported->password.c_str()));
  }
}

TEST_F(ExportTest, APlantedLinkIsNeitherExportedNorFollowed) {
  const fs::path secret = root_ / "secret.txt";
  write_text(secret, "private key material\n");
  const std::string real = dated_name(DiagnosticCategory::TaskDiagnostics, 0, export_at);
  // Dated today, so by its name the link would be exported. It takes another category than the
  // real file because the two would otherwise have the same name.
  const std::string planted = dated_name(DiagnosticCategory::UserActions, 0, export_at);
  write_text(logs_ / real, "event=desktop_started\n");
  fs::create_symlink(secret, logs_ / planted);

  ScriptedOpener opener;
  const auto exported = run_export(opener);
  ASSERT_TRUE(exported) << exported.error();
  // The real file beside the link shows that the link is passed over and does not make the export
  // fail.
  EXPECT_EQ(entry_names(exported->path), std::set<std::string>{real});
  EXPECT_EQ(read_text(secret), "private key material\n");
}

}  // namespace
}  // namespace zarn::testing
