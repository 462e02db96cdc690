/*
 * Derives whole seconds and milliseconds from the nanosecond clock, passing on its empty result
 * for times before 1970.
 */
#include "platform/clock.hpp"

namespace platform {

std::optional<std::int64_t> unix_seconds() noexcept {
  const auto ns = unix_time_ns();
  if (!ns) return std::nullopt;
  return *ns / 1'000'000'000;
}

std::optional<std::int64_t> unix_millis() noexcept {
  const auto ns = unix_time_ns();
  if (!ns) return std::nullopt;
  return *ns / 1'000'000;
}

}  // namespace platform
