// The shared cloud state: its locks and gates, the wall clock, and the login and device reads.
#include "cloud/cloud.hpp"

#include <array>
#include <atomic>

#include "cloud/server_requests.hpp"
#include "desktop_core/try.hpp"
#include "platform/clock.hpp"
#include "shopdesk/build_settings.hpp"

namespace zarn::cloud {

// The names are indexed by the enumerator's number, so both lists must keep the same order:
// `TokenRejected` is 2 and reads entry 2. A value past 11 makes `at` throw inside a noexcept
// function, which ends the program.
std::string_view login_check_name(LoginCheckStatus status) noexcept {
  static constexpr std::array<std::string_view, 12> names = {
      "NotChecked",      "Valid",           "TokenRejected", "AccountMismatch", "DeviceMissing",   "DeviceRejected",
      "Timeout",         "TransportFailed", "HttpFailure",   "InvalidResponse", "ServiceRejected", "LocalStateFailed"};
  return names.at(static_cast<std::size_t>(status));
}

// Each call makes independent locks, gates and login slot; code that must exclude each other has
// to work on copies of one result. The generation starts at 0 and the login slot empty.
Cloud new_cloud(std::filesystem::path store_path) {
  return Cloud{.store_path = std::move(store_path),
               .device_state = std::make_shared<GuardedCell<std::uint64_t>>(0),
               .login_state = std::make_shared<GuardedCell<std::optional<LoginSession>>>(),
               .device_operation = std::make_shared<GuardedCell<Unit>>(),
               .login_operation = std::make_shared<GuardedCell<Unit>>(),
               .verification_lock = std::make_shared<std::mutex>(),
               .dispatch_lock = std::make_shared<std::mutex>(),
               .http = std::make_shared<HttpCell>(build_http_client),
               .session_gate = app::new_blocking_gate(session_gate_limit),
               .device_gate = app::new_blocking_gate(device_gate_limit),
               .presence_gate = app::new_blocking_gate(presence_gate_limit),
               .status_gate = app::new_blocking_gate(status_gate_limit),
               .read_gate = app::new_blocking_gate(read_gate_limit),
               .write_gate = app::new_blocking_gate(write_gate_limit)};
}

namespace {
// -1 can stand for "not pinned" because a valid reading is never negative; a clock pinned at 0
// still counts as pinned.
constexpr std::int64_t real_clock = -1;
std::atomic<std::int64_t>& test_clock() {
  static std::atomic<std::int64_t> seconds = real_clock;
  return seconds;
}
}  // namespace

void set_test_clock(std::optional<std::uint64_t> seconds) {
  if constexpr (shopdesk::build::test_seams)
    test_clock().store(seconds ? static_cast<std::int64_t>(*seconds) : real_clock);
}

Result<std::uint64_t> unix_now() {
  if constexpr (shopdesk::build::test_seams) {
    if (const auto pinned = test_clock().load(); pinned != real_clock) return static_cast<std::uint64_t>(pinned);
  }
  const auto seconds = platform::unix_seconds();
  // A negative reading must not reach the cast: -1 would become the largest 64-bit number, and
  // every login would look expired.
  if (!seconds || *seconds < 0) return std::unexpected(std::string(clock_unavailable_text));
  return static_cast<std::uint64_t>(*seconds);
}

// The lock stays held as long as the returned guard lives, so callers keep it in the smallest
// scope. It fails once an earlier holder has left by an exception.
Result<GuardedCell<std::uint64_t>::Guard> lock_device_state(const Cloud& cloud) {
  auto guard = cloud.device_state->lock();
  if (!guard) return std::unexpected(std::string(device_state_unreadable_text));
  return std::move(*guard);
}

Result<GuardedCell<Unit>::Guard> lock_device_operation(const Cloud& cloud) {
  auto guard = cloud.device_operation->lock();
  if (!guard) return std::unexpected(std::string(device_state_unreadable_text));
  return std::move(*guard);
}

// The number is only ever raised here, so a generation noted earlier no longer matches in
// `ensure_device_unchanged`.
Result<void> advance_device_generation(const Cloud& cloud) {
  ZARN_TRY(guard, lock_device_state(cloud));
  ++*guard;
  return {};
}

Result<std::optional<LoginSession>> held_login(const Cloud& cloud) {
  auto guard = cloud.login_state->lock();
  if (!guard) return std::unexpected(std::string(login_unreadable_text));
  // The first star opens the optional, the second reads the guarded value. The copy is made before
  // the guard lets go, so the caller's session can't change under it.
  return **guard;
}

Result<std::optional<LoginSession>> current_login(const Cloud& cloud) {
  ZARN_TRY(now, unix_now());
  ZARN_TRY(held, held_login(cloud));
  // The deadline itself is already too late: with 1000, a clock at 999 returns the login and one
  // at 1000 returns none. The slot is not cleared, so `held_login` still finds the expired login.
  if (held && now < held->check_deadline) return held;
  return std::optional<LoginSession>{};
}

Result<std::optional<std::string>> current_account_id(const Cloud& cloud) {
  return shell::map_value(current_login(cloud), [](const std::optional<LoginSession>& login) {
    return login ? std::optional<std::string>(login->account_id) : std::nullopt;
  });
}

Result<std::string> login_owner_key(const Cloud& cloud) {
  ZARN_TRY(login, current_login(cloud));
  if (!login) return std::unexpected(std::string(sign_in_first_text));
  // The address is part of the key, so equal account ids on two services stay apart.
  return login->base_url + "|" + login->account_id;
}

Result<std::uint64_t> device_generation(const Cloud& cloud) {
  ZARN_TRY(guard, lock_device_state(cloud));
  return *guard;
}

// The account is read between two looks at the generation. If it goes from 5 to 6 during that
// read, the first look passes and the second refuses. No lock is held on return, so the answer
// lasts only while the caller holds the device operation lock.
Result<void> ensure_device_unchanged(const Cloud& cloud, std::uint64_t generation, std::string_view account_id) {
  {
    // This scope must end before the second look: the mutex is not recursive, and the login lock
    // is then taken without this one held.
    ZARN_TRY(device, lock_device_state(cloud));
    if (*device != generation) return std::unexpected(std::string(device_changed_text));
  }
  ZARN_TRY(account, current_account_id(cloud));
  if (!account || *account != account_id) return std::unexpected(std::string(device_or_account_changed_text));
  ZARN_TRY(device, lock_device_state(cloud));
  if (*device != generation) return std::unexpected(std::string(device_or_account_changed_text));
  return {};
}

}  // namespace zarn::cloud
