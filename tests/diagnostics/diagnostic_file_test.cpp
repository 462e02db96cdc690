/*
 * Runs the diagnostic writer against real files in a temporary home and checks what ends up on
 * disk. The helpers turn a fixed calendar day into Unix times, and the tests hand such a time to
 * the writer with the line, so dates in file names and state texts do not follow the machine's
 * clock. Rotation tests fill a segment almost to its limit, write one more line and then look at
 * which segment it reached and which number the state file holds. Later tests cover pruning, name
 * parsing, listing and deletion, and the last one lets two child processes append to one category
 * at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "desktop_core/diagnostic_file.hpp"
#include "fake_extension.hpp"
#include "platform/process.hpp"
#include "temp_state.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_core::DatedName;
using desktop_core::DiagnosticCategory;
using desktop_core::DiagnosticRole;
using desktop_core::DiagnosticWriter;
using platform::CivilDate;

// The day the tests treat as today. Several expected texts below spell it out as 2026-12-14, so a
// change here has to be made there too.
constexpr CivilDate day{2026, 12, 14};

std::int64_t unix_seconds_at(const CivilDate& date, int hour = 9) {
  // The hour is local time at UTC+8, so the offset comes off to reach UTC: hour 9 adds 32400
  // seconds and loses 28800, which leaves 01:00 UTC on the same date. Hours below 8 fall on the
  // previous UTC date.
  return platform::days_from_civil(date.year, date.month, date.day) * 86400 + hour * 3600 -
         platform::utc_plus_8_seconds;
}
std::int64_t unix_ms_at(const CivilDate& date, int hour = 9, int minute = 5, int second = 7, int ms = 42) {
  // The defaults give 09:05:07.042 at UTC+8, the time stamp the first test expects in its line.
  return (unix_seconds_at(date, hour) + minute * 60 + second) * 1000 + ms;
}
CivilDate plus_days(const CivilDate& date, std::int64_t days) {
  // Going through the day number carries over month and year ends: 14 December minus 14 days is 30
  // November.
  return platform::civil_from_days(platform::days_from_civil(date.year, date.month, date.day) + days);
}

std::string read_text(const fs::path& path) {
  // A file that cannot be opened reads as empty text, just like a file with no bytes.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
  // The stream is a temporary, so the file is flushed and closed when the statement ends, before a
  // writer opens the same path. The folder has to exist already, because a failed open goes
  // unreported here. Binary mode keeps the file size equal to the text length, which the rotation
  // tests count on.
  std::ofstream(path, std::ios::binary) << text;
}

std::string segment(DiagnosticCategory category, const CivilDate& date, std::uint32_t n) {
  return desktop_core::diagnostic_segment_name(category, date, n);
}

class DiagnosticFileTest : public ::testing::Test {
 protected:
  // The fixture does not create this folder. Tests that need files in it beforehand make it
  // themselves, the others leave that to the writer.
  fs::path logs() const { return home_.root() / "logs"; }
  // Holds the date and number of the current segment, such as "2026-12-14 1", in a file named
  // after the category alone, without date or extension.
  fs::path state_file(DiagnosticCategory category) const {
    return logs() / ".locks" / std::string(desktop_core::diagnostic_prefix(category));
  }
  // Each call builds a separate writer on the same folder, so two of them stand for two programs
  // that share a category.
  DiagnosticWriter writer(DiagnosticCategory category = DiagnosticCategory::PluginMessaging) const {
    return DiagnosticWriter(logs(), DiagnosticRole::NativeHost, category);
  }
  // A message that makes the whole line exactly `length` bytes long.
  static std::string message_for_line(std::size_t length) {
    // The frame is measured with the real formatter because the process id has no fixed number of
    // digits. Role and level must match those used by writer() and write(), or the line gets
    // another length. A length below the frame would wrap around in the unsigned subtraction.
    const std::size_t frame =
        desktop_core::format_diagnostic_line(platform::civil_from_unix_millis(unix_ms_at(day), 28800),
                                             DiagnosticRole::NativeHost, "INFO", platform::current_pid(), "")
            .size();
    return std::string(length - frame, 'm');
  }
  static platform::IoResult<void> write(DiagnosticWriter& w, std::string_view message,
                                        std::int64_t at = unix_ms_at(day)) {
    return desktop_core::write_diagnostic_line_at(w, "INFO", message, at);
  }

  // gtest builds a new fixture object for each test, so no test sees the files of another.
  test_support::TempHome home_;
};

TEST_F(DiagnosticFileTest, FirstLineOfTheDayCreatesSegmentOneAndItsState) {
  DiagnosticWriter w(logs(), DiagnosticRole::Desktop, DiagnosticCategory::TaskDiagnostics);
  ASSERT_TRUE(desktop_core::write_diagnostic_line_at(w, "INFO", "event=desktop_started\r\nversion=0.1.1\n",
                                                     unix_ms_at(day)));

  // Carriage return and line feed each become one space, which keeps a message on a single line:
  // "\r\n" turns into two spaces and the final "\n" into the space before the real line end.
  const std::string expected = "[2026-12-14][09:05:07.042][desktop][INFO] pid=" +
                               std::to_string(platform::current_pid()) +
                               " event=desktop_started  version=0.1.1 \n";
  EXPECT_EQ(read_text(logs() / "task-diagnostics-2026-12-14.log"), expected);
  // The state is compared whole, so it has no line end after the number.
  EXPECT_EQ(read_text(state_file(DiagnosticCategory::TaskDiagnostics)), "2026-12-14 1");

  // The folders and files are the user's alone.
  using fs::perms;
  EXPECT_EQ(fs::status(logs()).permissions(), perms::owner_all);
  EXPECT_EQ(fs::status(logs() / ".locks").permissions(), perms::owner_all);
  EXPECT_EQ(fs::status(logs() / "task-diagnostics-2026-12-14.log").permissions(),
            perms::owner_read | perms::owner_write);
  EXPECT_EQ(fs::status(state_file(DiagnosticCategory::TaskDiagnostics)).permissions(),
            perms::owner_read | perms::owner_write);
}

TEST_F(DiagnosticFileTest, DateAndTimeAreThoseOfUtcPlusEight) {
  auto w = writer();
  // 2026-12-13 16:00:00.000 UTC is already the 14th at UTC+8.
  const std::int64_t at = (unix_seconds_at(day, 0)) * 1000;
  ASSERT_TRUE(write(w, "x", at));
  EXPECT_TRUE(read_text(logs() / segment(DiagnosticCategory::PluginMessaging, day, 1))
                  .starts_with("[2026-12-14][00:00:00.000][native_host][INFO] pid="));
}

TEST_F(DiagnosticFileTest, SegmentRotatesWhenTheLineWouldPassOneMebibyte) {
  struct Case {
    std::size_t line_length;
    std::uint32_t expected_segment;
  };
  // The segment already holds 1'048'000 bytes and the limit is 1'048'576. A line of 576 bytes
  // fills it exactly and still fits, while 600 bytes would make 1'048'600 and so open segment 2.
  for (const Case& c : {Case{576, 1}, Case{600, 2}}) {
    SCOPED_TRACE(c.line_length);
    // Clears the state file as well as the segments, otherwise the second case would start from
    // what the first one recorded.
    fs::remove_all(logs());
    fs::create_directories(logs());
    const fs::path first = logs() / segment(DiagnosticCategory::PluginMessaging, day, 1);
    write_text(first, std::string(1'048'000, 'a'));

    auto w = writer();
    ASSERT_TRUE(write(w, message_for_line(c.line_length)));
    const fs::path target = logs() / segment(DiagnosticCategory::PluginMessaging, day, c.expected_segment);
    // In the rotated case the new segment holds just the one line, which shows that no part of it
    // went into the old segment.
    EXPECT_EQ(fs::file_size(target), c.expected_segment == 1 ? 1'048'000 + c.line_length : c.line_length);
    EXPECT_EQ(read_text(state_file(DiagnosticCategory::PluginMessaging)),
              "2026-12-14 " + std::to_string(c.expected_segment));
  }
  // Segment numbers from 2 up are padded to two digits, and larger ones keep all their digits.
  EXPECT_EQ(segment(DiagnosticCategory::PluginMessaging, day, 2), "plugin-messaging-2026-12-14-02.log");
  EXPECT_EQ(segment(DiagnosticCategory::PluginMessaging, day, 100), "plugin-messaging-2026-12-14-100.log");
}

TEST_F(DiagnosticFileTest, LineLongerThanTheLimitFillsAnEmptySegmentWhole) {
  auto w = writer();
  // This message alone passes the limit of 1'048'576 bytes. It is neither split nor refused,
  // because no segment could ever hold it within the limit. The next line then finds segment 1
  // over the limit and opens segment 2.
  const std::string huge(1'100'000, 'h');
  ASSERT_TRUE(write(w, huge));
  ASSERT_TRUE(write(w, "after"));
  const std::string first = read_text(logs() / segment(DiagnosticCategory::PluginMessaging, day, 1));
  EXPECT_NE(first.find(huge + "\n"), std::string::npos);
  EXPECT_TRUE(read_text(logs() / segment(DiagnosticCategory::PluginMessaging, day, 2)).ends_with(" after\n"));
}

TEST_F(DiagnosticFileTest, WritersOfOneCategoryFollowEachOthersRotation) {
  fs::create_directories(logs());
  // Leaves 776 bytes up to the limit: room for the two short lines, but not for the 900-byte one.
  write_text(logs() / segment(DiagnosticCategory::PluginMessaging, day, 1), std::string(1'047'800, 'o'));
  auto a = writer();
  auto b = writer();
  ASSERT_TRUE(write(a, "a1"));
  ASSERT_TRUE(write(b, "b1"));
  ASSERT_TRUE(write(a, message_for_line(900)));  // does not fit: a rotates
  ASSERT_TRUE(write(b, "b2"));                          // b follows to the new segment
  const std::string first = read_text(logs() / segment(DiagnosticCategory::PluginMessaging, day, 1));
  const std::string second = read_text(logs() / segment(DiagnosticCategory::PluginMessaging, day, 2));
  EXPECT_NE(first.find(" a1\n"), std::string::npos);
  EXPECT_NE(first.find(" b1\n"), std::string::npos);
  // The long line from a reached segment 2 first, so b2 has to stand after it at the end. A writer
  // that kept appending to the segment it had used before would have put b2 into segment 1.
  EXPECT_TRUE(second.ends_with(" b2\n"));
  EXPECT_EQ(second.find(" b1\n"), std::string::npos);
}

TEST_F(DiagnosticFileTest, UnusableStateFallsBackToTheFolderScan) {
  // The cases are an empty state, plain text, another day, number zero, a number that is no
  // number, a trailing space, and two texts that are too long. The last would read as segment 2 if
  // its 25 leading zeros were accepted, but it has 11 + 25 + 1 = 37 bytes.
  const std::vector<std::string> states = {
      "", "garbage", "2020-01-01 2", "2026-12-14 0", "2026-12-14 x", "2026-12-14 2 ", std::string(40, '9'),
      "2026-12-14 " + std::string(25, '0') + "2"};  // longer than the 32 bytes of a state
  for (const std::string& state : states) {
    SCOPED_TRACE(state);
    fs::remove_all(logs());
    fs::create_directories(logs() / ".locks");
    // With three segments in the folder, the scan has to settle on the highest number, not on the
    // first file it meets.
    for (std::uint32_t n : {1u, 2u, 3u}) {
      write_text(logs() / segment(DiagnosticCategory::PluginMessaging, day, n), "old\n");
    }
    write_text(state_file(DiagnosticCategory::PluginMessaging), state);

    auto w = writer();
    ASSERT_TRUE(write(w, "line"));
    // The old content "old\n" takes 4 bytes, so the new line starts at offset 4. Appending must
    // leave those bytes in place.
    EXPECT_EQ(read_text(logs() / segment(DiagnosticCategory::PluginMessaging, day, 3)).substr(4, 14),
              "[2026-12-14][0");
    // The successful write also repairs the state, so the next writer finds a usable one.
    EXPECT_EQ(read_text(state_file(DiagnosticCategory::PluginMessaging)), "2026-12-14 3");
  }
}

TEST_F(DiagnosticFileTest, ValidStateCatchesUpWithSegmentsMadeByOthers) {
  fs::create_directories(logs() / ".locks");
  write_text(state_file(DiagnosticCategory::PluginMessaging), "2026-12-14 1");
  // Both segments are empty, so size gives no reason to leave segment 1. The mere presence of
  // segment 2 has to move the writer on from the recorded number.
  for (std::uint32_t n : {1u, 2u}) write_text(logs() / segment(DiagnosticCategory::PluginMessaging, day, n), "");
  auto w = writer();
  ASSERT_TRUE(write(w, "line"));
  EXPECT_TRUE(read_text(logs() / segment(DiagnosticCategory::PluginMessaging, day, 2)).ends_with(" line\n"));
  EXPECT_EQ(read_text(logs() / segment(DiagnosticCategory::PluginMessaging, day, 1)), "");
  EXPECT_EQ(read_text(state_file(DiagnosticCategory::PluginMessaging)), "2026-12-14 2");
}

TEST_F(DiagnosticFileTest, ANewDayStartsAtSegmentOne) {
  auto w = writer();
  // The message alone is as long as the limit, and the frame takes the line past it. Segment 1 is
  // therefore full after one write.
  ASSERT_TRUE(write(w, std::string(1'048'576, 'x')));
  ASSERT_TRUE(write(w, "still the 14th"));  // segment 2 of the 14th
  const CivilDate next = plus_days(day, 1);
  // The same writer object crosses midnight here, so it must drop both the date and the segment
  // number it was using.
  ASSERT_TRUE(write(w, "the 15th", unix_ms_at(next)));
  EXPECT_TRUE(read_text(logs() / segment(DiagnosticCategory::PluginMessaging, next, 1)).ends_with(" the 15th\n"));
  EXPECT_EQ(read_text(state_file(DiagnosticCategory::PluginMessaging)), "2026-12-15 1");
}

TEST_F(DiagnosticFileTest, SomethingOtherThanAFileAtTheSegmentPathFailsEveryWrite) {
  const fs::path outside = home_.root() / "outside.txt";
  write_text(outside, "keep me");
  struct Case {
    const char* what;
    // A plain function pointer is enough, since the lambdas below capture nothing and get both
    // paths as arguments.
    void (*make)(const fs::path& segment, const fs::path& outside);
  };
  const Case cases[] = {
      {"directory", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }},
      {"symbolic link", [](const fs::path& p, const fs::path& o) { fs::create_symlink(o, p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing a symbolic link this way deletes the link and not its target, so the outside file
    // lasts through all cases.
    fs::remove_all(logs());
    fs::create_directories(logs());
    c.make(logs() / segment(DiagnosticCategory::PluginMessaging, day, 1), outside);
    auto w = writer();
    // The second attempt uses the same writer, which shows that the first failure leaves nothing
    // behind that would let a later line through.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto written = write(w, "line");
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message, desktop_core::diagnostic_not_regular_text);
    }
  }
  // Had the link been followed, the line would have been appended to this file.
  EXPECT_EQ(read_text(outside), "keep me");
}

TEST_F(DiagnosticFileTest, LinkedLockFileIsRefusedAndItsTargetUntouched) {
  const fs::path outside = home_.root() / "profile.txt";
  write_text(outside, "export PATH=/usr/bin");
  fs::create_directories(logs() / ".locks");
  // The state file is rewritten after a line, so following this link would replace the content of
  // the target.
  fs::create_symlink(outside, state_file(DiagnosticCategory::PluginMessaging));
  auto w = writer();
  EXPECT_FALSE(write(w, "line"));
  EXPECT_EQ(read_text(outside), "export PATH=/usr/bin");
  // The refusal comes before the segment is created, so a failed write leaves no empty log file.
  EXPECT_FALSE(fs::exists(logs() / segment(DiagnosticCategory::PluginMessaging, day, 1)));
}

TEST_F(DiagnosticFileTest, FailedLockOpenIsRetriedOnTheNextLine) {
  // With a file at this path, the folder for the locks cannot be created below it.
  write_text(logs(), "a file where the folder belongs");
  auto w = writer();
  EXPECT_FALSE(write(w, "lost"));
  fs::remove(logs());
  // The writer is the one that just failed. It must try to open its lock again instead of
  // remembering the failure.
  ASSERT_TRUE(write(w, "kept"));
  EXPECT_TRUE(read_text(logs() / segment(DiagnosticCategory::PluginMessaging, day, 1)).ends_with(" kept\n"));
}

TEST_F(DiagnosticFileTest, OpeningASegmentPrunesTheCategoryToItsKeptCount) {
  fs::create_directories(logs());
  // All forty files get the same modification time, so it cannot tell older days from newer ones.
  // The removal order checked below has to come from the dates in the names.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // 40 plug-in files over five earlier days, 8 segments each.
  for (int back = 1; back <= 5; ++back) {
    for (std::uint32_t n = 1; n <= 8; ++n) {
      const fs::path file = logs() / segment(DiagnosticCategory::PluginMessaging, plus_days(day, -back), n);
      write_text(file, "x\n");
      fs::last_write_time(file, old_time);
    }
  }
  // Neither another category nor an earlier undated name is pruned here.
  write_text(logs() / segment(DiagnosticCategory::ServerRequests, plus_days(day, -5), 1), "x\n");
  write_text(logs() / "task-diagnostics.log", "x\n");

  auto w = writer();
  // Pruning happens as this write opens segment 1 of the current day, not when the writer is
  // built.
  ASSERT_TRUE(write(w, "new"));

  std::map<std::int64_t, int> per_day;  // by day number
  // The index operator adds a zero for a day that was not counted, so a day without files reads as
  // 0.
  auto files_of = [&](int back) { return per_day[platform::days_from_civil(day.year, day.month, day.day) - back]; };
  int plugin_files = 0;
  for (const auto& entry : fs::directory_iterator(logs())) {
    const auto dated = desktop_core::parse_diagnostic_file_name(entry.path().filename().string());
    if (dated && dated->category == DiagnosticCategory::PluginMessaging) {
      ++plugin_files;
      ++per_day[platform::days_from_civil(dated->date->year, dated->date->month, dated->date->day)];
    }
  }
  // Of the 40 earlier files 31 stay, and the new segment is added to them.
  EXPECT_EQ(plugin_files, 31 + 1);
  EXPECT_EQ(files_of(5), 0);  // the oldest went first
  // Nine files have to go: all 8 of the fifth day back and one of the fourth, which leaves 7
  // there.
  EXPECT_EQ(files_of(4), 7);
  for (int back = 1; back <= 3; ++back) EXPECT_EQ(files_of(back), 8);
  EXPECT_TRUE(fs::exists(logs() / segment(DiagnosticCategory::ServerRequests, plus_days(day, -5), 1)));
  EXPECT_TRUE(fs::exists(logs() / "task-diagnostics.log"));
}

TEST_F(DiagnosticFileTest, OpeningASegmentDropsFilesOlderThanSixDays) {
  fs::create_directories(logs());
  // One file on each side of the border: 7 December goes and 8 December stays. With so few files,
  // the kept count cannot be the cause.
  const fs::path seven = logs() / segment(DiagnosticCategory::TaskDiagnostics, plus_days(day, -7), 1);
  const fs::path six = logs() / segment(DiagnosticCategory::TaskDiagnostics, plus_days(day, -6), 1);
  write_text(seven, "");
  write_text(six, "");
  auto w = writer(DiagnosticCategory::TaskDiagnostics);
  ASSERT_TRUE(write(w, "line"));
  EXPECT_FALSE(fs::exists(seven));
  EXPECT_TRUE(fs::exists(six));
}

TEST(DiagnosticFileNames, DatedFormsAndEarlierNames) {
  using Form = DatedName::Form;
  struct Case {
    const char* name;
    // Nothing means the name must be refused as a whole.
    std::optional<Form> form;
    std::optional<DiagnosticCategory> category = std::nullopt;
    std::optional<std::uint32_t> segment = std::nullopt;
  };
  // The number 4294967296 is one more than 32 bits can hold, and it is refused in both places
  // where a count can stand. A single digit such as 7 is read although the names written here are
  // padded. A name with an underscore counts as undated even when a date follows.
  const Case cases[] = {
      {"task-diagnostics-2026-12-14.log", Form::Segment, DiagnosticCategory::TaskDiagnostics, 1},
      {"plugin-messaging-2026-12-14-02.log", Form::Segment, DiagnosticCategory::PluginMessaging, 2},
      {"server-requests-2026-12-14-100.log", Form::Segment, DiagnosticCategory::ServerRequests, 100},
      {"user-actions-2026-12-14-7.log", Form::Segment, DiagnosticCategory::UserActions, 7},
      {"user-actions-2026-12-14-1733000000-12.log", Form::EarlierSegment, DiagnosticCategory::UserActions},
      {"task-diagnostics.log", Form::Undated, DiagnosticCategory::TaskDiagnostics},
      {"task-diagnostics_2024-01-01_3.log", Form::Undated, DiagnosticCategory::TaskDiagnostics},
      {"native-host-1-22-333.log", Form::Undated},
      {"task-diagnostics-2026-12-14-01.log", std::nullopt},  // segment 1 has no number
      {"task-diagnostics-2026-12-14-1.log", std::nullopt},
      {"task-diagnostics-2026-12-14-4294967296.log", std::nullopt},
      {"task-diagnostics-2026-12-14-1-4294967296.log", std::nullopt},
      {"task-diagnostics-2026-12-14-x.log", std::nullopt},
      {"task-diagnostics-2026-02-30.log", std::nullopt},
      {"task-diagnostics-2026-1-14.log", std::nullopt},
      {"task-diagnostics-2026-12-14.txt", std::nullopt},
      {"task-diagnostics_.log", std::nullopt},
      {"task-diagnostics_a.log", std::nullopt},
      {"native-host-1-2.log", std::nullopt},
      {"native-host-1-2-x.log", std::nullopt},
      {"notes.log", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dated = desktop_core::parse_diagnostic_file_name(c.name);
    // Has to stop the test on a mismatch, because the lines below read both optionals without
    // asking again.
    ASSERT_EQ(dated.has_value(), c.form.has_value());
    if (!dated) continue;
    EXPECT_EQ(dated->form, *c.form);
    EXPECT_EQ(dated->category, c.category);
    EXPECT_EQ(dated->segment, c.segment);
    // A date is present exactly for the two forms that carry one in the name. The undated form
    // leaves it empty, and callers need another source for the age.
    EXPECT_EQ(dated->date.has_value(), *c.form != Form::Undated);
    if (dated->date) {
      EXPECT_EQ(dated->date->day, 14u);
    }
  }
}

TEST_F(DiagnosticFileTest, ListingAndDeletingKeepTheLastSevenDays) {
  fs::create_directories(logs());
  // Seven days are kept with today counted in, so the 8th is the first day kept and the 7th the
  // last one dropped.
  const std::string seven = segment(DiagnosticCategory::PluginMessaging, plus_days(day, -7), 1);
  const std::string six = segment(DiagnosticCategory::UserActions, plus_days(day, -6), 3);
  const std::string earlier = "server-requests-2026-12-14-1733000000-1.log";
  for (const auto& name : {seven, six, earlier, std::string("notes.log"), std::string("task-diagnostics_.log"),
                           std::string("task-diagnostics.log"), std::string("native-host-1-2-3.log")}) {
    write_text(logs() / name, "");
  }
  // Its name is old enough to be deleted, but it is a folder and must survive.
  fs::create_directory(logs() / segment(DiagnosticCategory::PluginMessaging, plus_days(day, -9), 1));
  // The earlier undated names are dated by their modification time.
  auto modified_at = [&](const std::string& name, const CivilDate& date) {
    // Conversion between clocks is needed because file times use their own epoch, which need not
    // be the Unix one.
    const std::chrono::sys_seconds at{std::chrono::seconds(unix_seconds_at(date))};
    fs::last_write_time(logs() / name, std::chrono::file_clock::from_sys(at));
  };
  modified_at("task-diagnostics.log", plus_days(day, -6));
  modified_at("native-host-1-2-3.log", plus_days(day, -7));
  const std::int64_t now_seconds = unix_seconds_at(day);

  auto listed = desktop_core::list_recent_diagnostic_files_at(logs(), now_seconds);
  ASSERT_TRUE(listed);
  std::set<std::string> names;
  for (const auto& path : *listed) {
    EXPECT_EQ(path.parent_path(), logs());
    names.insert(path.filename().string());
  }
  // Names that do not parse are left out of the list, and so is the folder. The set makes the
  // comparison independent of the order in which files are listed.
  EXPECT_EQ(names, (std::set<std::string>{six, earlier, "task-diagnostics.log"}));

  desktop_core::delete_old_diagnostic_files_at(logs(), now_seconds);
  for (const auto& name : {seven, std::string("native-host-1-2-3.log")}) EXPECT_FALSE(fs::exists(logs() / name)) << name;
  // Deletion passes over names it does not recognise, however old they may be, so foreign files in
  // the folder stay.
  for (const auto& name : {six, earlier, std::string("task-diagnostics.log"), std::string("notes.log"),
                           std::string("task-diagnostics_.log")}) {
    EXPECT_TRUE(fs::exists(logs() / name)) << name;
  }
  EXPECT_TRUE(fs::is_directory(logs() / segment(DiagnosticCategory::PluginMessaging, plus_days(day, -9), 1)));

  // A folder that does not exist is an error here, not an empty list.
  EXPECT_FALSE(desktop_core::list_recent_diagnostic_files(home_.root() / "missing"));
}

// Two processes append to one category at the same time, across rotations:
// every line arrives once, whole, and in each writer's order.
TEST_F(DiagnosticFileTest, TwoProcessesWritingOneCategoryLoseAndTearNoLine) {
  constexpr int lines_per_writer = 2500;
  constexpr int message_length = 400;  // 2 x 2500 x ~460 bytes: several segments
  // Both processes get the same fixed time, so all their lines belong to one day even if the test
  // runs across midnight.
  const std::string at = std::to_string(unix_ms_at(day));
  std::vector<peers::ChildProcess> writers;
  for (const char* name : {"A", "B"}) {
    // The third argument is the category number, which must be that of PluginMessaging, since the
    // segments read below are looked up under that category.
    auto child = peers::ChildProcess::spawn({.argv = {SHOPDESK_LINE_WRITER_PATH, logs().string(), "1", name,
                                                      std::to_string(lines_per_writer),
                                                      std::to_string(message_length), at},
                                              .env = {},
                                              .working_dir = std::nullopt});
    ASSERT_TRUE(child) << child.error();
    writers.push_back(std::move(*child));
  }
  // Waiting starts only after both have been spawned, otherwise the first would finish before the
  // second begins and nothing would overlap.
  for (auto& child : writers) {
    child.close_stdin();
    EXPECT_EQ(child.wait(), 0) << child.stderr_text();
  }

  // The expected numbers carry on from one segment to the next, so a line lost or swapped at a
  // rotation shows up as well.
  std::map<std::string, int> next_seq{{"A", 0}, {"B", 0}};
  int segments = 0;
  // Reading ends at the first missing number. A gap in the numbering would leave later lines
  // unread and make the final counts fail.
  for (std::uint32_t n = 1;; ++n) {
    const fs::path file = logs() / segment(DiagnosticCategory::PluginMessaging, day, n);
    if (!fs::exists(file)) break;
    ++segments;
    // Holds for each segment because no line here comes near the limit on its own.
    EXPECT_LE(fs::file_size(file), desktop_core::diagnostic_segment_limit);
    std::istringstream lines(read_text(file));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t marker = line.find("] pid=");
      const std::size_t writer_at = line.find(" writer=");
      ASSERT_NE(marker, std::string::npos) << line;
      ASSERT_NE(writer_at, std::string::npos) << line;
      // The text " writer=" has 8 characters, so the fields start with the name. The body has no
      // spaces and is read in one piece, and a torn line would give it another length or content.
      std::istringstream fields(line.substr(writer_at + 8));
      std::string name, seq_field, body;
      fields >> name >> seq_field >> body;
      ASSERT_TRUE(next_seq.contains(name)) << line;
      EXPECT_EQ(seq_field, "seq=" + std::to_string(next_seq[name])) << line;
      EXPECT_EQ(body, std::string(message_length, 'z')) << line;
      ++next_seq[name];
    }
  }
  // At about 460 bytes a line, 5000 lines make some 2.3 million bytes, more than two segments can
  // hold.
  EXPECT_GE(segments, 2);
  EXPECT_EQ(next_seq["A"], lines_per_writer);
  EXPECT_EQ(next_seq["B"], lines_per_writer);
}

}  // namespace
