// The log-in pre-fill of the registered session: a request the desktop
// scheduled for the profile becomes one question to the extension carrying
// the seller's mobile number and password.
//
// The cheap tests come first, since the loop asks about every 300 ms; none
// of them consumes the request, so a later turn can try again. Once the
// request is consumed it is gone, whatever fails after.

#include <filesystem>
#include <system_error>

#include "desktop_core/browser_login.hpp"
#include "desktop_core/plugin_query.hpp"
#include "desktop_core/profile_database.hpp"
#include "desktop_core/secret.hpp"
#include "desktop_core/state.hpp"
#include "native_host/prefill.hpp"
#include "platform/secret.hpp"

namespace native_host {
namespace {

// Plain texts of the credentials, wiped when they go.
struct ClearText {
  std::string text;
  ClearText() = default;
  ClearText(const ClearText&) = delete;
  ClearText& operator=(const ClearText&) = delete;
  ~ClearText() { platform::secure_wipe(text.data(), text.capacity()); }
};

bool unprotect_into(const std::vector<std::uint8_t>& blob, ClearText& out) {
  auto plain = desktop_core::unprotect_with_dpapi(blob);
  if (!plain) return false;
  out.text = std::move(*plain);
  return true;
}

}  // namespace

bool PrefillSlot::take_if(std::string_view request_id) noexcept {
  std::lock_guard lock(mutex_);
  if (!pending_ || pending_->request_id != request_id) return false;
  pending_.reset();
  return true;
}

std::optional<PrefillSlot::Pending> PrefillSlot::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

void PrefillSlot::fill(std::string request_id, Instant sent) noexcept {
  std::lock_guard lock(mutex_);
  pending_ = Pending{std::move(request_id), sent};
}

std::optional<desktop_core::json::Value> take_login_prefill(const SessionContext& session) {
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(desktop_core::profile_database_path(session.state_path), ignored)) {
    return std::nullopt;
  }
  auto db = desktop_core::open_existing_profile_database(session.state_path);
  if (!db) return std::nullopt;
  const std::string& profile_id = session.profile.profile_id;
  auto due = desktop_core::prefill_request_due(*db, profile_id);
  if (!due || !*due) return std::nullopt;

  // The browser's folder must still belong to the session's profile, and
  // the profile must be connected exactly once, or the password could reach
  // another seller's page.
  if (!profile_still_matches(session)) return std::nullopt;
  auto live = desktop_core::live_plugin_profiles(desktop_core::StateStore{session.state_path});
  if (!live || !live->contains(profile_id)) return std::nullopt;
  if (!desktop_core::require_desktop_running(session.state_path)) return std::nullopt;

  auto consumed = desktop_core::consume_prefill_request(*db, profile_id);
  if (!consumed || !*consumed) return std::nullopt;
  ClearText account, password;
  if (!unprotect_into((*consumed)->account_blob, account)) return std::nullopt;
  auto mobile = desktop_core::normalize_mobile_number(account.text);
  if (!mobile) return std::nullopt;
  if (!unprotect_into((*consumed)->password_blob, password)) return std::nullopt;
  return desktop_core::json::Value{
      {"type", "query_request"},
      {"requestId", (*consumed)->request_id},
      {"action", "PREFILL_TEMU_LOGIN"},
      {"data", {{"countryCode", "+86"}, {"phoneNumber", *mobile}, {"password", password.text}}},
  };
}

}  // namespace native_host
