// The shared diagnostic log folder: one line per record, files split by
// category and by calendar day (UTC+8), rotating at 1 MiB. Many processes
// write one category at once; a lock file per category under logs/.locks
// serialises them and holds the number of the current segment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/file.hpp"
#include "platform/io_error.hpp"

namespace desktop_core {

enum class DiagnosticCategory : std::uint8_t {
  TaskDiagnostics = 0,
  PluginMessaging = 1,
  ServerRequests = 2,
  UserActions = 3,
};

enum class DiagnosticRole : std::uint8_t { Desktop = 0, NativeHost = 1 };

inline constexpr DiagnosticCategory diagnostic_categories[] = {
    DiagnosticCategory::TaskDiagnostics, DiagnosticCategory::PluginMessaging,
    DiagnosticCategory::ServerRequests, DiagnosticCategory::UserActions};

// "task-diagnostics", "plugin-messaging", "server-requests", "user-actions".
std::string_view diagnostic_prefix(DiagnosticCategory category) noexcept;
// Files of the category kept besides the segment just opened.
std::size_t diagnostic_kept_count(DiagnosticCategory category) noexcept;
// "desktop" or "native_host".
std::string_view diagnostic_role_name(DiagnosticRole role) noexcept;

inline constexpr std::uint64_t diagnostic_segment_limit = 1'048'576;
inline constexpr std::string_view diagnostic_not_regular_text = "diagnostic segment is not a regular file";
inline constexpr std::string_view diagnostic_too_many_segments_text = "too many diagnostic segments";

// One writer per category and process, used by one thread at a time.
class DiagnosticWriter {
 public:
  DiagnosticWriter(std::filesystem::path folder, DiagnosticRole role, DiagnosticCategory category);

  const std::filesystem::path& folder() const noexcept { return folder_; }
  DiagnosticRole role() const noexcept { return role_; }
  DiagnosticCategory category() const noexcept { return category_; }

 private:
  friend platform::IoResult<void> write_diagnostic_line_at(DiagnosticWriter&, std::string_view, std::string_view,
                                                           std::int64_t);
  struct OpenSegment {
    platform::File file;
    std::uint32_t number;
    platform::CivilDate date;
  };
  std::optional<platform::File> lock_file_;
  std::filesystem::path folder_;
  std::optional<OpenSegment> segment_;
  DiagnosticRole role_;
  DiagnosticCategory category_;
};

// Appends one record, stamped with the current time.
platform::IoResult<void> write_diagnostic_line(DiagnosticWriter& writer, std::string_view tag,
                                               std::string_view message);
// The same, stamped with the given time (Unix milliseconds); the clock is
// read by the caller exactly once.
platform::IoResult<void> write_diagnostic_line_at(DiagnosticWriter& writer, std::string_view tag,
                                                  std::string_view message, std::int64_t unix_ms);

// "[date][time][role][tag] pid=N message\n" with CR and LF of the message
// turned into spaces.
std::string format_diagnostic_line(const platform::CivilTime& at, DiagnosticRole role, std::string_view tag,
                                   std::uint32_t pid, std::string_view message);

// "%Y-%m-%d".
std::string format_diagnostic_date(const platform::CivilDate& date);
// Ten characters "YYYY-MM-DD" naming a real calendar day.
std::optional<platform::CivilDate> parse_diagnostic_date(std::string_view text) noexcept;

// File name of segment `number` of a category and day.
std::string diagnostic_segment_name(DiagnosticCategory category, const platform::CivilDate& date,
                                    std::uint32_t number);

// What a file name in the logs folder says about itself.
struct DatedName {
  enum class Form {
    Segment,        // prefix-date.log / prefix-date-NN.log (segment set)
    EarlierSegment, // prefix-date-d1-d2.log of earlier versions
    Undated,        // names of earlier versions dated by their modification time
  };
  Form form;
  std::optional<DiagnosticCategory> category;  // none for the earlier host logs
  std::optional<platform::CivilDate> date;     // none for Undated
  std::optional<std::uint32_t> segment;
};
std::optional<DatedName> parse_diagnostic_file_name(std::string_view name) noexcept;

// The date of a folder entry, or nothing for directories, links, names that
// are not UTF-8 and names that are not dated.
std::optional<platform::CivilDate> diagnostic_file_date(const platform::DirEntry& entry) noexcept;

// Dated files from today - 6 days (UTC+8) on, in folder order.
platform::IoResult<std::vector<std::filesystem::path>> list_recent_diagnostic_files(
    const std::filesystem::path& folder);
platform::IoResult<std::vector<std::filesystem::path>> list_recent_diagnostic_files_at(
    const std::filesystem::path& folder, std::int64_t unix_seconds);
// Deletes dated files older than today - 6 days; failures are ignored.
void delete_old_diagnostic_files(const std::filesystem::path& folder);
void delete_old_diagnostic_files_at(const std::filesystem::path& folder, std::int64_t unix_seconds);

}  // namespace desktop_core
