#include "platform/clock.hpp"

#include <limits>

#include <time.h>

namespace platform {

namespace {

constexpr std::int64_t unix_epoch_as_file_time = 116'444'736'000'000'000;

timespec realtime() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

}  // namespace

std::optional<std::int64_t> unix_time_ns() noexcept {
  const timespec now = realtime();
  if (now.tv_sec < 0) return std::nullopt;
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(now.tv_sec), std::int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::int64_t>(now.tv_nsec), &ns)) {
    return std::nullopt;
  }
  return ns;
}

std::uint64_t file_time_100ns() noexcept {
  // Worked from seconds so that clocks before 1970 or past 2262 still give
  // a count (clamped to what the type can hold).
  const timespec now = realtime();
  std::int64_t ticks = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(now.tv_sec), std::int64_t{10'000'000}, &ticks) ||
      __builtin_add_overflow(ticks, static_cast<std::int64_t>(now.tv_nsec / 100), &ticks) ||
      __builtin_add_overflow(ticks, unix_epoch_as_file_time, &ticks)) {
    return now.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks);
}

}  // namespace platform
