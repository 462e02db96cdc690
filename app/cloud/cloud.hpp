// The cloud state every cloud command and the dispatch worker share: the
// state database path, the device-authorization generation and the login
// slot with the two operation locks that serialise their changes, the
// verification and dispatch locks and the six gates of the cloud commands.
// A clone copies the path and shares everything else.
//
// Locks, in the order they nest: `device_operation`, `login_operation`,
// `device_state`, `login_state`. The last two guard the values themselves
// and are held only to copy or replace them, never across I/O or another
// lock's wait, so the runtime and main threads, which read both, never wait
// behind a database or a request. The operation locks are held across I/O
// and are taken only on the blocking pool and the dispatch worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "blocking.hpp"
#include "shell/shell.hpp"

namespace zarn::cloud {

template <class T>
using Result = shell::Result<T, std::string>;

// A refusal with one of the system's texts.
inline std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

inline constexpr std::size_t session_gate_limit = 1;
inline constexpr std::size_t device_gate_limit = 1;
inline constexpr std::size_t presence_gate_limit = 1;
inline constexpr std::size_t status_gate_limit = 1;
inline constexpr std::size_t read_gate_limit = 2;
inline constexpr std::size_t write_gate_limit = 1;

inline constexpr std::string_view clock_unavailable_text = "系统时钟不可用。";
inline constexpr std::string_view device_state_unreadable_text = "无法读取设备授权状态。";
inline constexpr std::string_view device_changed_text = "设备授权已变更，请刷新确认操作结果。";
inline constexpr std::string_view device_or_account_changed_text = "设备授权或账号已变更，请刷新确认操作结果。";
inline constexpr std::string_view login_unreadable_text = "无法读取桌面登录状态。";
inline constexpr std::string_view sign_in_first_text = "请先登录Valtmoren跨境工具箱。";

enum class LoginCheckStatus : std::uint8_t {
  NotChecked = 0,
  Valid = 1,
  TokenRejected = 2,
  AccountMismatch = 3,
  DeviceMissing = 4,
  DeviceRejected = 5,
  Timeout = 6,
  TransportFailed = 7,
  HttpFailure = 8,
  InvalidResponse = 9,
  ServiceRejected = 10,
  LocalStateFailed = 11,
};
std::string_view login_check_name(LoginCheckStatus status) noexcept;

struct LoginSession {
  std::string account_id;
  std::string account_label;
  std::string base_url;
  std::string token;
  std::string user_base_url;
  std::uint64_t check_deadline = 0;
  LoginCheckStatus toolbox_check = LoginCheckStatus::NotChecked;
  LoginCheckStatus device_check = LoginCheckStatus::NotChecked;
  bool device_only = false;
};

// A value behind a mutex that remembers a holder which left by an
// exception (a broken lock): its data is never used again.
template <class T>
class GuardedCell {
 public:
  class Guard {
   public:
    Guard(GuardedCell& cell) : cell_(&cell), lock_(cell.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&&) noexcept = default;
    ~Guard() {
      if (cell_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) cell_->broken_ = true;
    }
    T& operator*() const noexcept { return cell_->value_; }
    T* operator->() const noexcept { return &cell_->value_; }

   private:
    GuardedCell* cell_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  explicit GuardedCell(T value = {}) : value_(std::move(value)) {}

  // None when the lock is broken (released again at once).
  std::optional<Guard> lock() {
    Guard guard(*this);
    if (broken_) return std::nullopt;
    return guard;
  }

 private:
  std::mutex mutex_;
  T value_;
  bool broken_ = false;
};

struct Unit {};

class HttpCell;

struct Cloud {
  std::filesystem::path store_path;
  std::shared_ptr<GuardedCell<std::uint64_t>> device_state;
  std::shared_ptr<GuardedCell<std::optional<LoginSession>>> login_state;
  // Held by every step that checks the generation and then acts on the link
  // or on queued work, and by every step that advances the generation, so no
  // pairing, forgetting or change of login lands in between.
  std::shared_ptr<GuardedCell<Unit>> device_operation;
  // Held by an owner-scoped operation for its whole run and by every
  // replacement of the login (sign-in, sign-out, the check, the restore),
  // so those wait for a running operation.
  std::shared_ptr<GuardedCell<Unit>> login_operation;
  std::shared_ptr<std::mutex> verification_lock;
  std::shared_ptr<std::mutex> dispatch_lock;
  std::shared_ptr<HttpCell> http;
  app::BlockingGate session_gate;
  app::BlockingGate device_gate;
  app::BlockingGate presence_gate;
  app::BlockingGate status_gate;
  app::BlockingGate read_gate;
  app::BlockingGate write_gate;
};

Cloud new_cloud(std::filesystem::path store_path);
inline Cloud clone_cloud_state(const Cloud& cloud) { return cloud; }

// Whole seconds since 1970, or "系统时钟不可用。".
Result<std::uint64_t> unix_now();
// Test builds only: pins the wall clock `unix_now` reads (none: the real
// clock again). Other builds ignore it.
void set_test_clock(std::optional<std::uint64_t> seconds);
// The generation's own lock: hold it only to read or advance the number.
Result<GuardedCell<std::uint64_t>::Guard> lock_device_state(const Cloud& cloud);
// The generation at this moment; the lock is released again at once.
Result<std::uint64_t> device_generation(const Cloud& cloud);
// One more generation; callers hold the device operation lock.
Result<void> advance_device_generation(const Cloud& cloud);
// "无法读取设备授权状态。" when broken, as for the generation. Blocking-pool
// and worker threads only.
Result<GuardedCell<Unit>::Guard> lock_device_operation(const Cloud& cloud);
// A copy of the login slot as it is, expired or not.
Result<std::optional<LoginSession>> held_login(const Cloud& cloud);
Result<std::optional<LoginSession>> current_login(const Cloud& cloud);
Result<std::optional<std::string>> current_account_id(const Cloud& cloud);
Result<std::string> login_owner_key(const Cloud& cloud);
Result<void> ensure_device_unchanged(const Cloud& cloud, std::uint64_t generation, std::string_view account_id);

}  // namespace zarn::cloud
