// The diagnostic log writer: a per-category lock file serialises the
// processes that append, and holds the current segment number so that a
// rotation is seen by every writer; old days are pruned on the way. Errors
// stay platform::IoError: logging never turns into a user-facing error.
#include "desktop_core/diagnostic_file.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "desktop_core/try.hpp"
#include "platform/process.hpp"

namespace desktop_core {
namespace {

using platform::CivilDate;
using platform::EntryKind;
using platform::IoError;
using platform::IoKind;
using platform::IoResult;

// A valid state text needs at most 21 characters: ten for the date, one space and ten digits for
// the largest 32-bit number.
constexpr std::size_t state_capacity = 32;
constexpr std::string_view locks_folder = ".locks";

// The writer's own refusals, as the I/O error every caller already handles.
IoError diagnostic_error(std::string_view text) {
  return IoError::custom(IoKind::Other, std::string(text));
}

// Dates become a running day count, so the window arithmetic below works across month and year
// ends.
std::int64_t day_number(const CivilDate& date) noexcept {
  return platform::days_from_civil(date.year, date.month, date.day);
}

CivilDate utc8_date(std::int64_t unix_seconds) noexcept {
  return platform::civil_date_from_unix(unix_seconds, platform::utc_plus_8_seconds);
}

bool all_digits(std::string_view text) noexcept {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <class T>
std::optional<T> parse_unsigned(std::string_view text) noexcept {
  // Checked before from_chars so that an empty text or a sign is refused. A number too large for
  // T, such as 4294967296 for 32 bits, is reported through ec and also gives nullopt.
  if (!all_digits(text)) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The state text "YYYY-MM-DD N", usable only when it names today.
std::optional<std::uint32_t> parse_state(std::string_view text, const CivilDate& today) noexcept {
  if (text.size() > state_capacity) return std::nullopt;
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto date = parse_diagnostic_date(text.substr(0, space));
  if (!date || *date != today) return std::nullopt;
  const auto number = parse_unsigned<std::uint32_t>(text.substr(space + 1));
  // Segments count from 1, so a stored 0 is treated like a damaged state and leads to a folder
  // scan.
  if (!number || *number == 0) return std::nullopt;
  return number;
}

// Highest segment of today among the category's files; 1 when there is none.
IoResult<std::uint32_t> scan_segments(const std::filesystem::path& folder, DiagnosticCategory category,
                                      const CivilDate& today) {
  ZARN_TRY(entries, platform::list_dir(folder));
  std::uint32_t highest = 1;
  for (const auto& entry : entries) {
    const auto dated = parse_diagnostic_file_name(entry.name);
    if (dated && dated->form == DatedName::Form::Segment && dated->category == category && dated->date == today) {
      // The parser fills in a number for every Segment form, with 1 for the name without a suffix,
      // so the dereference has a value.
      highest = std::max(highest, *dated->segment);
    }
  }
  return highest;
}

// Keeps the category to its count of files besides the one just opened, and
// to the last seven days.
void prune_category(const std::filesystem::path& folder, DiagnosticCategory category, const CivilDate& today,
                    std::string_view opened_name) {
  // Pruning is best effort: an unreadable folder or a file that cannot be removed must not stop
  // the line from being written.
  auto entries = platform::list_dir(folder);
  if (!entries) return;
  struct Candidate {
    std::int64_t day;
    std::int64_t mtime;
    std::filesystem::path path;
  };
  std::vector<Candidate> candidates;
  for (auto& entry : *entries) {
    // The file just opened is left out before counting, so it can neither be deleted nor use up
    // one of the kept places.
    if (entry.kind == EntryKind::Directory || entry.kind == EntryKind::Symlink || entry.name == opened_name) continue;
    const auto dated = parse_diagnostic_file_name(entry.name);
    if (!dated || dated->form == DatedName::Form::Undated || dated->category != category) continue;
    candidates.push_back({day_number(*dated->date), entry.mtime_seconds, folder / entry.name});
  }
  // Newest first by day, then by modification time. The path settles ties, so the order does not
  // depend on how the folder was listed.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.day, a.mtime, a.path) > std::tie(b.day, b.mtime, b.path);
  });
  // Today counts as one of the seven days. On 10 March the cutoff is 4 March: files of the 4th
  // stay and files of the 3rd go.
  const std::int64_t cutoff = day_number(today) - 6;
  const std::size_t kept = diagnostic_kept_count(category);
  for (std::size_t position = 0; position < candidates.size(); ++position) {
    // Either limit alone is enough to delete. With a kept count of 4, positions 0 to 3 survive if
    // recent enough, which leaves at most five files with the opened one.
    if (candidates[position].day < cutoff || position >= kept) {
      (void)platform::remove_file(candidates[position].path);
    }
  }
}

// The inverse of parse_state; the two must change together, or each new write would be read back
// as unusable and force a scan.
std::string state_text(const CivilDate& date, std::uint32_t number) {
  return fmt::format("{} {}", format_diagnostic_date(date), number);
}

template <class Unit>
std::int64_t now_in() {
  return std::chrono::floor<Unit>(std::chrono::system_clock::now()).time_since_epoch().count();
}

std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string_view diagnostic_prefix(DiagnosticCategory category) noexcept {
  switch (category) {
    case DiagnosticCategory::TaskDiagnostics: return "task-diagnostics";
    case DiagnosticCategory::PluginMessaging: return "plugin-messaging";
    case DiagnosticCategory::ServerRequests: return "server-requests";
    case DiagnosticCategory::UserActions: return "user-actions";
  }
  // Reached only for a value outside the enumerators, which an enum can still hold.
  return "task-diagnostics";
}

// Counts files besides the one being written, since prune_category skips the opened file before
// applying this limit.
std::size_t diagnostic_kept_count(DiagnosticCategory category) noexcept {
  switch (category) {
    case DiagnosticCategory::TaskDiagnostics: return 4;
    case DiagnosticCategory::PluginMessaging: return 31;
    case DiagnosticCategory::ServerRequests: return 15;
    case DiagnosticCategory::UserActions: return 15;
  }
  return 4;
}

std::string_view diagnostic_role_name(DiagnosticRole role) noexcept {
  return role == DiagnosticRole::Desktop ? "desktop" : "native_host";
}

DiagnosticWriter::DiagnosticWriter(std::filesystem::path folder, DiagnosticRole role, DiagnosticCategory category)
    : folder_(std::move(folder)), role_(role), category_(category) {}

std::string format_diagnostic_date(const CivilDate& date) {
  return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

std::optional<CivilDate> parse_diagnostic_date(std::string_view text) noexcept {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto year = parse_unsigned<unsigned>(text.substr(0, 4));
  const auto month = parse_unsigned<unsigned>(text.substr(5, 2));
  const auto day = parse_unsigned<unsigned>(text.substr(8, 2));
  // These are only coarse bounds: 2023-02-30 passes here and is caught by the round trip below,
  // where it comes back as 2023-03-02.
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1) return std::nullopt;
  const CivilDate date{static_cast<int>(*year), *month, *day};
  // A day past the month's end comes back as another date.
  if (platform::civil_from_days(day_number(date)) != date) return std::nullopt;
  return date;
}

std::string format_diagnostic_line(const platform::CivilTime& at, DiagnosticRole role, std::string_view tag,
                                   std::uint32_t pid, std::string_view message) {
  // Line breaks in the message become spaces, one for each character, so \r\n gives two spaces and
  // the message stays on one log line.
  std::string flat(message);
  std::replace_if(flat.begin(), flat.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return fmt::format("[{}][{:02}:{:02}:{:02}.{:03}][{}][{}] pid={} {}\n", format_diagnostic_date(at.date), at.hour,
                     at.minute, at.second, at.millisecond, diagnostic_role_name(role), tag, pid, flat);
}

std::string diagnostic_segment_name(DiagnosticCategory category, const CivilDate& date, std::uint32_t number) {
  // The first segment has no suffix, and later ones are padded to at least two digits: 2 gives -02
  // and 100 gives -100. The parser below relies on this numbering.
  if (number <= 1) return fmt::format("{}-{}.log", diagnostic_prefix(category), format_diagnostic_date(date));
  return fmt::format("{}-{}-{:02}.log", diagnostic_prefix(category), format_diagnostic_date(date), number);
}

// Every dated form is plain ASCII, so a name that is not UTF-8 never matches.
std::optional<DatedName> parse_diagnostic_file_name(std::string_view name) noexcept {
  constexpr std::string_view log = ".log";
  if (!name.ends_with(log)) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - log.size());

  for (const DiagnosticCategory category : diagnostic_categories) {
    const std::string_view prefix = diagnostic_prefix(category);
    // The 11 is the dash plus the ten characters of the date; the length check comes before the
    // index, so the dash is not read past the end.
    if (!stem.starts_with(prefix) || stem.size() < prefix.size() + 11 || stem[prefix.size()] != '-') continue;
    const auto date = parse_diagnostic_date(stem.substr(prefix.size() + 1, 10));
    if (!date) return std::nullopt;
    const std::string_view tail = stem.substr(prefix.size() + 11);
    if (tail.empty()) return DatedName{DatedName::Form::Segment, category, date, 1};
    if (tail.front() != '-') return std::nullopt;
    const std::string_view numbers = tail.substr(1);
    if (all_digits(numbers)) {
      const auto number = parse_unsigned<std::uint32_t>(numbers);
      // Segment 1 is written without a suffix, so -00 and -01 are refused here; otherwise two
      // names could stand for the same segment.
      if (!number || *number < 2) return std::nullopt;
      return DatedName{DatedName::Form::Segment, category, date, number};
    }
    // Two digit groups, as in -123-4, mark the other dated form. Its numbers are checked but not
    // returned, so scan_segments ignores such a file while pruning still counts it by date.
    const std::size_t dash = numbers.find('-');
    if (dash == std::string_view::npos || !parse_unsigned<std::uint64_t>(numbers.substr(0, dash)) ||
        !parse_unsigned<std::uint32_t>(numbers.substr(dash + 1))) {
      return std::nullopt;
    }
    return DatedName{DatedName::Form::EarlierSegment, category, date, std::nullopt};
  }

  const DatedName undated_task{DatedName::Form::Undated, DiagnosticCategory::TaskDiagnostics, std::nullopt,
                               std::nullopt};
  if (stem == "task-diagnostics") return undated_task;
  constexpr std::string_view task_underscore = "task-diagnostics_";
  if (stem.starts_with(task_underscore)) {
    const std::string_view rest = stem.substr(task_underscore.size());
    const bool plain = !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
      return (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    return plain ? std::optional(undated_task) : std::nullopt;
  }
  constexpr std::string_view host = "native-host-";
  if (stem.starts_with(host)) {
    std::string_view rest = stem.substr(host.size());
    // Exactly three digit runs are needed. The first two must be followed by a dash, and the last
    // takes all that remains, so 1-2 fails for want of a third run and 1-2-3-4 fails because 3-4
    // is not all digits.
    for (int run = 0; run < 3; ++run) {
      const std::size_t dash = rest.find('-');
      const std::string_view digits = run < 2 ? rest.substr(0, dash) : rest;
      if (!all_digits(digits) || (run < 2 && dash == std::string_view::npos)) return std::nullopt;
      rest = run < 2 ? rest.substr(dash + 1) : std::string_view{};
    }
    return DatedName{DatedName::Form::Undated, std::nullopt, std::nullopt, std::nullopt};
  }
  return std::nullopt;
}

std::optional<CivilDate> diagnostic_file_date(const platform::DirEntry& entry) noexcept {
  // Directories and links get no date, so the list and delete functions that rely on this one pass
  // over them whatever their name.
  if (entry.kind == EntryKind::Directory || entry.kind == EntryKind::Symlink) return std::nullopt;
  const auto dated = parse_diagnostic_file_name(entry.name);
  if (!dated) return std::nullopt;
  if (dated->date) return dated->date;
  // A recognised name without a date is aged by its modification time, read in the same UTC+8
  // calendar as the dated names.
  return utc8_date(entry.mtime_seconds);
}

IoResult<void> write_diagnostic_line(DiagnosticWriter& writer, std::string_view tag, std::string_view message) {
  return write_diagnostic_line_at(writer, tag, message, now_in<std::chrono::milliseconds>());
}

IoResult<void> write_diagnostic_line_at(DiagnosticWriter& writer, std::string_view tag, std::string_view message,
                                        std::int64_t unix_ms) {
  // The line's timestamp and the segment's date come from this single reading, so a line written
  // around midnight cannot land in another day's file.
  const platform::CivilTime now = platform::civil_from_unix_millis(unix_ms, platform::utc_plus_8_seconds);
  const CivilDate today = now.date;
  const std::string line = format_diagnostic_line(now, writer.role_, tag, platform::current_pid(), message);

  // The lock file is opened on the first write and kept by the writer. If opening fails,
  // lock_file_ stays empty and the next call tries again.
  if (!writer.lock_file_) {
    const std::filesystem::path locks = writer.folder_ / locks_folder;
    ZARN_TRY_VOID(platform::create_private_dirs(locks));
    // Never through a link: the state text is written and truncated in place.
    ZARN_TRY(file, platform::File::open(locks / diagnostic_prefix(writer.category_),
                                        {.read = true, .write = true, .create = true, .no_follow = true,
                                         .regular_only = true}));
    writer.lock_file_ = std::move(file);
  }
  platform::File& lock = *writer.lock_file_;
  // Everything from reading the state to appending the line happens under this lock. Otherwise two
  // processes could both find room in a segment and together push it past the limit.
  ZARN_TRY_VOID(lock.lock());

  auto locked_part = [&]() -> IoResult<void> {
    // The extra byte exposes an overlong state: a file of 33 bytes or more fills the buffer, and
    // parse_state then refuses the text instead of accepting a cut-off one.
    std::array<std::uint8_t, state_capacity + 1> buffer{};
    ZARN_TRY(read, lock.read_at(0, buffer));
    const std::optional<std::uint32_t> state =
        parse_state(std::string_view(reinterpret_cast<const char*>(buffer.data()), read), today);

    std::uint32_t number = 0;
    if (state) {
      number = *state;
    } else {
      // The folder is scanned only when the state is absent, damaged or from another day, so
      // ordinary writes skip the listing.
      ZARN_TRY(scanned, scan_segments(writer.folder_, writer.category_, today));
      number = scanned;
    }

    // Each round settles on a number, makes sure that segment is open and checks for room. A full
    // segment raises the number and starts over, because the next file may already exist.
    for (;;) {
      // Another process may have rotated since the state was written.
      for (;;) {
        // Stops before number + 1 would wrap to 0 and name the day's first segment again.
        if (number == std::numeric_limits<std::uint32_t>::max()) {
          return std::unexpected(diagnostic_error(diagnostic_too_many_segments_text));
        }
        ZARN_TRY(next, platform::entry_kind(writer.folder_ /
                                            diagnostic_segment_name(writer.category_, today, number + 1)));
        if (next == EntryKind::Missing) break;
        ++number;
      }

      // The open file is reused while number and day are unchanged. Pruning sits inside this
      // branch, so it runs when a segment is opened and not for each line.
      if (!writer.segment_ || writer.segment_->number != number || writer.segment_->date != today) {
        const std::string name = diagnostic_segment_name(writer.category_, today, number);
        const std::filesystem::path path = writer.folder_ / name;
        ZARN_TRY(kind, platform::entry_kind(path));
        if (kind != EntryKind::Missing && kind != EntryKind::Regular) {
          return std::unexpected(diagnostic_error(diagnostic_not_regular_text));
        }
        ZARN_TRY(file, platform::File::open(path, {.write = true, .append = true, .create = true,
                                                   .no_follow = true, .regular_only = true}));
        writer.segment_.emplace(DiagnosticWriter::OpenSegment{std::move(file), number, today});
        prune_category(writer.folder_, writer.category_, today, name);
      }

      ZARN_TRY(size, writer.segment_->file.size());
      // An empty segment takes a line of any length. Without the size != 0 test, a line longer
      // than the limit would fit nowhere and the loop would keep opening new segments.
      if (size != 0 && size + line.size() > diagnostic_segment_limit) {
        ++number;
        continue;
      }
      break;
    }

    // An empty optional compares unequal to any number, so an unusable state is rewritten as well
    // as an outdated one.
    if (state != number) {
      const std::string text = state_text(today, number);
      ZARN_TRY_VOID(lock.write_at(0, bytes_of(text)));
      // The new text can be shorter than the old. Writing "2024-05-02 1" over "2024-05-01 12"
      // would leave "2024-05-02 12" without the cut.
      ZARN_TRY_VOID(lock.truncate(text.size()));
    }
    return writer.segment_->file.write_all(std::string_view(line));
  };

  // The work runs in a lambda so that its early error returns still reach the unlock. Its own
  // error takes precedence over one from unlocking.
  IoResult<void> result = locked_part();
  IoResult<void> unlocked = lock.unlock();
  if (!result) return result;
  return unlocked;
}

IoResult<std::vector<std::filesystem::path>> list_recent_diagnostic_files_at(const std::filesystem::path& folder,
                                                                             std::int64_t unix_seconds) {
  ZARN_TRY(entries, platform::list_dir(folder));
  // The same seven-day window as in prune_category, but without a count limit and across all
  // categories, undated files included.
  const std::int64_t cutoff = day_number(utc8_date(unix_seconds)) - 6;
  std::vector<std::filesystem::path> recent;
  for (const auto& entry : entries) {
    const auto date = diagnostic_file_date(entry);
    if (date && day_number(*date) >= cutoff) recent.push_back(folder / entry.name);
  }
  return recent;
}

void delete_old_diagnostic_files_at(const std::filesystem::path& folder, std::int64_t unix_seconds) {
  auto entries = platform::list_dir(folder);
  // Unlike the listing function, this one reports nothing: a folder that cannot be read, or a file
  // that cannot be removed, is left for a later call.
  if (!entries) return;
  const std::int64_t cutoff = day_number(utc8_date(unix_seconds)) - 6;
  for (const auto& entry : *entries) {
    const auto date = diagnostic_file_date(entry);
    if (date && day_number(*date) < cutoff) (void)platform::remove_file(folder / entry.name);
  }
}

IoResult<std::vector<std::filesystem::path>> list_recent_diagnostic_files(const std::filesystem::path& folder) {
  return list_recent_diagnostic_files_at(folder, now_in<std::chrono::seconds>());
}

void delete_old_diagnostic_files(const std::filesystem::path& folder) {
  delete_old_diagnostic_files_at(folder, now_in<std::chrono::seconds>());
}

}  // namespace desktop_core
