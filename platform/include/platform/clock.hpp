// Clocks, and calendar arithmetic at a fixed offset from UTC (never the
// machine's own time zone).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace platform {

// Nanoseconds since 1970-01-01 UTC, or nothing when the clock reads before it.
std::optional<std::int64_t> unix_time_ns() noexcept;

// Whole seconds / milliseconds since 1970 (fraction dropped), or nothing
// before 1970.
std::optional<std::int64_t> unix_seconds() noexcept;
std::optional<std::int64_t> unix_millis() noexcept;

// 100-ns intervals since 1601-01-01 UTC (the Windows file-time count).
std::uint64_t file_time_100ns() noexcept;

using SteadyClock = std::chrono::steady_clock;

struct CivilDate {
  int year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

struct CivilTime {
  CivilDate date;
  unsigned hour, minute, second, millisecond;
};

inline constexpr std::int64_t utc_plus_8_seconds = 8 * 3600;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(int y, unsigned m, unsigned d) noexcept {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr CivilDate civil_from_days(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{static_cast<int>(y + (m <= 2)), m, d};
}

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Calendar time of a Unix millisecond count at a fixed offset east of UTC.
constexpr CivilTime civil_from_unix_millis(std::int64_t unix_ms, std::int64_t offset_seconds) noexcept {
  const std::int64_t ms = unix_ms + offset_seconds * 1000;
  const std::int64_t days = floor_div(ms, 86'400'000);
  const auto in_day = static_cast<std::uint64_t>(ms - days * 86'400'000);
  return CivilTime{civil_from_days(days), static_cast<unsigned>(in_day / 3'600'000),
                   static_cast<unsigned>(in_day / 60'000 % 60), static_cast<unsigned>(in_day / 1000 % 60),
                   static_cast<unsigned>(in_day % 1000)};
}

constexpr CivilDate civil_date_from_unix(std::int64_t unix_seconds, std::int64_t offset_seconds) noexcept {
  return civil_from_days(floor_div(unix_seconds + offset_seconds, 86'400));
}

}  // namespace platform
