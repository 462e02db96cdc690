#include "platform/clock.hpp"

#include "win.hpp"

namespace platform {

std::uint64_t file_time_100ns() noexcept {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  return win::file_time_value(now);
}

std::optional<std::int64_t> unix_time_ns() noexcept {
  const std::uint64_t ticks = file_time_100ns();
  if (ticks < static_cast<std::uint64_t>(win::unix_epoch_as_file_time)) return std::nullopt;
  const std::uint64_t since_epoch = ticks - static_cast<std::uint64_t>(win::unix_epoch_as_file_time);
  // Past the year 2262 nanoseconds no longer fit: report no usable time.
  if (since_epoch > static_cast<std::uint64_t>(INT64_MAX / 100)) return std::nullopt;
  return static_cast<std::int64_t>(since_epoch) * 100;
}

}  // namespace platform
