/*
 * Checks the conversions between day counts, Unix times and calendar dates against fixed tables,
 * then reads the real clock once. The tables concentrate on places where such arithmetic breaks:
 * leap days, century years, times before 1970 and the day boundary in UTC+8. Only the last test
 * depends on the machine, so it compares against lower bounds instead of exact values.
 */
#include <cstdint>

#include <gtest/gtest.h>

#include "platform/clock.hpp"

namespace {

using platform::CivilDate;
using platform::civil_date_from_unix;
using platform::civil_from_unix_millis;
using platform::utc_plus_8_seconds;

// Each row is checked in both directions. 1900 and 2100 have no 29 February, while 2000 and year 0
// do.
TEST(CivilDate, DaysRoundTripAcrossCalendarEdges) {
  const struct {
    std::int64_t days;
    CivilDate date;
  } cases[] = {
      {0, {1970, 1, 1}},          {-1, {1969, 12, 31}},     {59, {1970, 3, 1}},
      {11016, {2000, 2, 29}},     {11017, {2000, 3, 1}},    {-25508, {1900, 3, 1}},
      {-25509, {1900, 2, 28}},    {47540, {2100, 2, 28}},   {47541, {2100, 3, 1}},
      {19782, {2024, 2, 29}},     {-719468, {0, 3, 1}},     {-719469, {0, 2, 29}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::civil_from_days(c.days), c.date) << c.days;
    EXPECT_EQ(platform::days_from_civil(c.date.year, c.date.month, c.date.day), c.days) << c.days;
  }
}

// The offset is added before dividing into days, rounding down: -28801 + 28800 is -1, which
// belongs to day -1, 1969-12-31. Division toward zero would give 1970-01-01.
TEST(CivilDate, FromUnixSecondsAtOffset) {
  const struct {
    std::int64_t seconds;
    std::int64_t offset;
    CivilDate date;
  } cases[] = {
      {0, 0, {1970, 1, 1}},
      {-1, 0, {1969, 12, 31}},
      {-86400, 0, {1969, 12, 31}},
      {-86401, 0, {1969, 12, 30}},
      {951782400, 0, {2000, 2, 29}},
      // 2024-01-01 15:59:59 UTC is the last second of that day in UTC+8;
      // 16:00:00 UTC is already the next day there.
      {1704124799, utc_plus_8_seconds, {2024, 1, 1}},
      {1704124800, utc_plus_8_seconds, {2024, 1, 2}},
      {1704124800, 0, {2024, 1, 1}},
      // Before 1970 the boundary sits at the same hour.
      {-28801, utc_plus_8_seconds, {1969, 12, 31}},
      {-28800, utc_plus_8_seconds, {1970, 1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(civil_date_from_unix(c.seconds, c.offset), c.date) << c.seconds;
}

// One millisecond before the epoch is second -1 plus 999 ms, so no field may come out negative.
TEST(CivilTime, FromUnixMillisFloorsNegativeTimes) {
  const auto before_epoch = civil_from_unix_millis(-1, 0);
  EXPECT_EQ(before_epoch.date, (CivilDate{1969, 12, 31}));
  EXPECT_EQ(before_epoch.hour, 23u);
  EXPECT_EQ(before_epoch.minute, 59u);
  EXPECT_EQ(before_epoch.second, 59u);
  EXPECT_EQ(before_epoch.millisecond, 999u);

  const auto boundary = civil_from_unix_millis(1704124800123, utc_plus_8_seconds);
  EXPECT_EQ(boundary.date, (CivilDate{2024, 1, 2}));
  EXPECT_EQ(boundary.hour, 0u);
  EXPECT_EQ(boundary.minute, 0u);
  EXPECT_EQ(boundary.second, 0u);
  EXPECT_EQ(boundary.millisecond, 123u);
}

TEST(Clock, ReadsPresentTimeInAllUnits) {
  const auto ns = platform::unix_time_ns();
  const auto seconds = platform::unix_seconds();
  const auto millis = platform::unix_millis();
  ASSERT_TRUE(ns && seconds && millis);
  EXPECT_GT(*seconds, 1'600'000'000);  // the machine's clock is past 2020
  EXPECT_GT(*millis, *seconds);
  // The bound is 1970 counted in 100 ns steps from 1601, so a value still counted from 1970 fails.
  EXPECT_GT(platform::file_time_100ns(), std::uint64_t{116'444'736'000'000'000});
}

}  // namespace
