// Sign-in, saved login and the login checks. The network phase of a restore
// or check runs holding only the verification lock; every replacement of the
// login happens under the device operation lock with the login operation
// lock inside it, and advances the generation, so a check that overlapped a
// sign-in or sign-out finds another generation and stores nothing, and none
// lands while an owner-scoped operation runs. The login and the generation
// themselves are swapped under their short locks only, never across the
// files and databases the replacement touches.
#include "cloud/login.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "cloud/cloud_log.hpp"
#include "cloud/device.hpp"
#include "cloud/server_requests.hpp"
#include "desktop_core/browser_login.hpp"
#include "desktop_core/secret.hpp"
#include "desktop_core/text.hpp"
#include "desktop_core/try.hpp"
#include "platform/file.hpp"
#include "platform/random.hpp"
#include "profiles/browser_profiles.hpp"

namespace zarn::cloud {

namespace {

using app::LogLevel;
using app::task_target;

// Used by temp_name and by write_saved_login, which draws a fresh random name on each attempt and
// gives up after the last one.
constexpr std::size_t temp_name_letters = 6;
constexpr int temp_name_attempts = 16;
// The first and third codes lead to the same message for the user; the SMS code has its own. The
// fourth is looked for in the /getUserInfo reply, not in the login reply.
constexpr std::int64_t code_wrong_password = 20000;
constexpr std::int64_t code_wrong_sms = 20001;
constexpr std::int64_t code_wrong_credentials = 20002;
constexpr std::int64_t code_token_rejected = 20004;

std::string text(std::string_view t) { return std::string(t); }

// Accepts 1 to max_token_bytes bytes. Both the login reply and the token given to login_finish
// pass through this test.
bool token_usable(std::string_view token) { return !token.empty() && token.size() <= max_token_bytes; }

std::string_view name(LoginCheckStatus status) { return login_check_name(status); }

// Maps each random byte to one of 62 characters by remainder, so byte 200 gives index 14, the
// letter o. The result is a bare file name that the caller joins to the folder.
std::string temp_name() {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<std::uint8_t, temp_name_letters> bytes{};
  platform::random_bytes(bytes);
  std::string out = ".tmp";
  for (auto b : bytes) out.push_back(alphabet[b % alphabet.size()]);
  return out;
}

HttpRequest user_info_request(std::string_view user_base_url, std::string_view token) {
  auto request = make_request("GET", std::string(user_base_url) + "/getUserInfo");
  request.set_header("token", std::string(token));
  return request;
}

// Covers the results that say the device authorisation is absent or refused. LocalStateFailed and
// ServiceRejected are left out on purpose: they say nothing about the authorisation, so they must
// not end a session or delete a saved login.
bool rejects_device(LoginCheckStatus d) {
  return d == LoginCheckStatus::DeviceMissing || d == LoginCheckStatus::DeviceRejected;
}

// Puts `login` into the slot and, when asked, advances the generation with
// it, so a reader of both never sees one without the other. Callers hold the
// two operation locks.
Result<void> store_login(const Cloud& cloud, std::optional<LoginSession> login, bool advance,
                         std::string_view broken_text) {
  // Both locks are held before anything is written, so a failure to get either one leaves login
  // and generation as they were. The device lock comes first, as in renew_device_token.
  ZARN_TRY(device, lock_device_state(cloud));
  auto slot = cloud.login_state->lock();
  if (!slot) return std::unexpected(text(broken_text));
  **slot = std::move(login);
  // Advancing makes work that remembered the old generation discard its result. Callers pass false
  // when the login stays the same or when the generation was already advanced for this
  // replacement.
  if (advance) ++*device;
  return {};
}

}  // namespace

// Compares against the digit range directly, so the result does not depend on the locale or on the
// sign of char.
bool is_toolbox_phone(std::string_view phone) {
  return phone.size() == phone_length &&
         std::all_of(phone.begin(), phone.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::filesystem::path saved_login_path(const std::filesystem::path& store_path) {
  return store_path.parent_path() / saved_login_file_name;
}

model::LoginSummary login_summary(const LoginSession& login) {
  return model::LoginSummary{login.account_id, login.account_label, login.base_url};
}

// Checks the input locally, posts it to the environment's /login and hands the returned token to
// login_finish, which does the storing. Either a password or an SMS code is enough; both fields
// are sent, the unused one empty.
Result<model::LoginSummary> login_with_phone(const Cloud& cloud, std::string_view environment, std::string_view phone,
                                             std::string_view password, std::string_view sms_code) {
  const auto trimmed = desktop_core::text::trim(phone);
  if (!is_toolbox_phone(trimmed) || (password.empty() && sms_code.empty()) || sms_code.size() > max_sms_code_bytes ||
      password.size() > max_password_bytes)
    return std::unexpected(text(invalid_phone_or_password_text));
  ZARN_TRY(endpoints, service_endpoints(environment));
  ZARN_TRY(client, http_client(cloud));
  Json body = Json::object();
  body["password"] = std::string(password);
  body["phone"] = std::string(trimmed);
  body["smsCode"] = std::string(sms_code);
  ZARN_TRY(reply, send_and_read_json(*client, json_request("POST", endpoints.user_base_url + "/login", body)));
  if (is_success_code(reply)) {
    const auto data = reply.find("data");
    // A success code without a usable token is treated as a failure, so login_finish is not
    // reached with an empty or oversized one.
    if (data == reply.end() || !data->is_object()) return std::unexpected(text(no_token_text));
    const auto token = data->find("token");
    if (token == data->end() || !token->is_string() || !token_usable(token->get_ref<const std::string&>()))
      return std::unexpected(text(no_token_text));
    return login_finish(cloud, environment, trimmed, token->get_ref<const std::string&>());
  }
  const auto code = integer_code(reply);
  if (code == code_wrong_password || code == code_wrong_credentials)
    return std::unexpected(text(wrong_phone_or_password_text));
  if (code == code_wrong_sms) return std::unexpected(text(wrong_sms_code_text));
  return std::unexpected(text(login_refused_text));
}

// Asks /getUserInfo who the token belongs to and takes the account id from that reply. The phone
// supplies just the label. Nothing of the current login is touched until the new one is confirmed.
Result<model::LoginSummary> login_finish(const Cloud& cloud, std::string_view environment, std::string_view phone,
                                         std::string_view token) {
  if (!is_toolbox_phone(phone) || !token_usable(token)) return std::unexpected(text(login_result_invalid_text));
  ZARN_TRY(endpoints, service_endpoints(environment));
  ZARN_TRY(client, http_client(cloud));
  ZARN_TRY(reply, send_and_read_json(*client, user_info_request(endpoints.user_base_url, token)));
  const auto user_id = reply_user_id(reply);
  if (!user_id || !is_success_code(reply)) return std::unexpected(text(user_info_failed_text));
  ZARN_TRY(now, unix_now());
  LoginSession session{.account_id = *user_id,
                       .account_label = "*******" + std::string(phone.substr(phone.size() - 4)),
                       .base_url = endpoints.multistore_base_url,
                       .token = std::string(token),
                       .user_base_url = endpoints.user_base_url,
                       .check_deadline = now + login_validity_seconds,
                       .toolbox_check = LoginCheckStatus::Valid,
                       .device_check = LoginCheckStatus::NotChecked,
                       .device_only = false};
  const model::SavedLogin saved{std::string(environment), session.account_id, session.account_label, session.token};
  // Taken before the session is moved into end_desktop_session; afterwards its strings could be
  // empty.
  auto summary = login_summary(session);
  // No expected generation is passed, so a sign-in replaces whatever login is there, including one
  // that changed during the requests.
  ZARN_TRY_VOID(end_desktop_session(cloud, std::nullopt, std::move(session), SavedLoginHandling::Write, &saved));
  return summary;
}

// Encrypts the record, writes it to a temporary file in the same folder and renames it over the
// saved login. A failure before the rename leaves the earlier saved login in place.
Result<void> write_saved_login(const std::filesystem::path& store_path, const model::SavedLogin& saved) {
  std::string plain;
  try {
    plain = model::write_saved_login(saved);
  } catch (const std::exception&) {
    return std::unexpected(text(encode_failed_text));
  }
  auto blob = desktop_core::protect_with_dpapi(plain);
  // Wiped before the encryption result is looked at, so the plain text is cleared on the failing
  // path too.
  std::fill(plain.begin(), plain.end(), '\0');
  if (!blob) return std::unexpected(std::move(blob).error());
  const auto folder = store_path.parent_path();
  if (folder.empty()) return std::unexpected(text(no_session_folder_text));

  std::filesystem::path temp;
  platform::File file;
  for (int attempt = 0; attempt < temp_name_attempts && !file.is_open(); ++attempt) {
    temp = folder / temp_name();
    auto kind = platform::entry_kind(temp);
    // A name that already exists, or whose state cannot be read, uses up this attempt. The check
    // matters because the create option alone is not relied on to refuse an existing file.
    if (!kind || *kind != platform::EntryKind::Missing) continue;
    platform::OpenOptions options;
    options.write = true;
    options.create = true;
    options.no_follow = true;
    auto opened = platform::File::open(temp, options);
    if (opened) file = std::move(*opened);
  }
  if (!file.is_open()) return std::unexpected(text(create_session_file_failed_text));
  // The sync comes before the rename so that the final name does not point at contents that have
  // not reached the disk.
  if (!file.write_all(std::span<const std::uint8_t>(*blob)) || !file.sync()) {
    // Closed before removal, since Windows can refuse to delete a file that still has an open
    // handle. The same holds for the close before the rename below.
    file.close();
    (void)platform::remove_file(temp);
    return std::unexpected(text(write_session_file_failed_text));
  }
  file.close();
  std::error_code error;
  std::filesystem::rename(temp, saved_login_path(store_path), error);
  if (error) {
    (void)platform::remove_file(temp);
    return std::unexpected(text(save_session_failed_text));
  }
  return {};
}

// A file that is already missing counts as deleted, so the call can be repeated.
Result<void> delete_saved_login(const Cloud& cloud) {
  auto removed = platform::remove_file(saved_login_path(cloud.store_path));
  if (!removed && removed.error().kind != platform::IoKind::NotFound)
    return std::unexpected(text(delete_session_failed_text));
  return {};
}

// The error path is limited to having no HTTP client; network and service trouble come back as a
// status. Callers can therefore tell a refused token from a service that did not answer properly.
Result<LoginCheckStatus> verify_toolbox_token(const Cloud& cloud, const LoginSession& login) {
  ZARN_TRY(client, http_client(cloud));
  auto result = send_check_request(*client, user_info_request(login.user_base_url, login.token));
  if (auto* status = std::get_if<LoginCheckStatus>(&result)) return *status;
  const auto& reply = std::get<Json>(result);
  if (is_success_code(reply))
    return reply_user_id(reply) == login.account_id ? LoginCheckStatus::Valid : LoginCheckStatus::AccountMismatch;
  if (integer_code(reply) == code_token_rejected) return LoginCheckStatus::TokenRejected;
  return LoginCheckStatus::ServiceRejected;
}

// Asks /shops with the stored device token whether this device is still authorised. Local failures
// become LocalStateFailed, so the caller gets a status in each case and does not mistake a store
// problem for a rejection.
LoginCheckStatus verify_device_login(const Cloud& cloud, const LoginSession& login) {
  auto token = load_device_token(cloud.store_path, login.base_url, login.account_id);
  if (!token) return LoginCheckStatus::LocalStateFailed;
  if (!*token) return LoginCheckStatus::DeviceMissing;
  auto client = http_client(cloud);
  if (!client) return LoginCheckStatus::LocalStateFailed;
  auto request = make_request("GET", login.base_url + "/v1/temu-multistore/shops");
  request.set_header("Authorization", "Bearer " + **token);
  // Clears the loaded token once the header has been built from it; moving this line up would send
  // a blanked token.
  std::fill(token->value().begin(), token->value().end(), '\0');
  auto result = send_check_request(**client, std::move(request));
  if (auto* status = std::get_if<LoginCheckStatus>(&result)) return *status;
  const auto code = integer_code(std::get<Json>(result));
  if (code == 0) return LoginCheckStatus::Valid;
  // A token that needs renewal counts as rejected here. This check does not renew anything itself.
  if (code == code_device_rejected || code == code_device_renew) return LoginCheckStatus::DeviceRejected;
  return LoginCheckStatus::ServiceRejected;
}

// Reads the saved login, verifies it over the network and stores it if the toolbox or the device
// vouches for it. An empty result means there is nothing to restore or the saved login was
// rejected; an error means the question is still open and the file is kept.
Result<std::optional<model::LoginSummary>> restore_saved_login(const Cloud& cloud) {
  // Does not wait: a second restore or check fails at once with the verifying text instead of
  // queuing behind slow requests.
  std::unique_lock verifying(*cloud.verification_lock, std::try_to_lock);
  if (!verifying.owns_lock()) return std::unexpected(text(verifying_text));
  ZARN_TRY(existing, current_login(cloud));
  if (existing) return login_summary(*existing);
  // Remembered before the file and network work, then compared under the device operation lock to
  // notice a sign-in or sign-out that happened meanwhile.
  ZARN_TRY(generation, device_generation(cloud));
  auto bytes = platform::read_file(saved_login_path(cloud.store_path));
  if (!bytes) {
    if (bytes.error().kind != platform::IoKind::NotFound) return std::unexpected(text(read_session_failed_text));
    cloud_log(task_target, LogLevel::Info, "event=desktop_session_restore_skipped reason=no_saved_login");
    return std::optional<model::LoginSummary>{};
  }
  ZARN_TRY(plain, desktop_core::unprotect_with_dpapi(*bytes));
  auto saved = model::read_saved_login(plain);
  // Wiped after parsing and before the result is tested, so an unreadable record is cleared as
  // well.
  std::fill(plain.begin(), plain.end(), '\0');
  if (!saved) return std::unexpected(text(saved_session_unreadable_text));
  ZARN_TRY(endpoints, service_endpoints(saved->environment));
  LoginSession candidate{.account_id = saved->account_id,
                         .account_label = saved->account_label,
                         .base_url = endpoints.multistore_base_url,
                         .token = saved->token,
                         .user_base_url = endpoints.user_base_url,
                         .check_deadline = 0,
                         .toolbox_check = LoginCheckStatus::NotChecked,
                         .device_check = LoginCheckStatus::NotChecked,
                         .device_only = false};
  ZARN_TRY(toolbox, verify_toolbox_token(cloud, candidate));
  // The device is asked when the toolbox answer leaves the matter open. Valid is enough to restore
  // and AccountMismatch is enough to reject, so neither needs a second request.
  const auto device = toolbox == LoginCheckStatus::Valid || toolbox == LoginCheckStatus::AccountMismatch
                          ? LoginCheckStatus::NotChecked
                          : verify_device_login(cloud, candidate);

  const auto device_operation = lock_device_operation(cloud);
  if (!device_operation) return std::unexpected(device_operation.error());
  ZARN_TRY(current_generation, device_generation(cloud));
  // Another login operation won the race. Its outcome stands, and the caller is given the login
  // now held, or none.
  if (current_generation != generation) {
    ZARN_TRY(now_login, current_login(cloud));
    if (!now_login) return std::optional<model::LoginSummary>{};
    return login_summary(*now_login);
  }
  const auto statuses = fmt::format("toolbox_check={} device_check={}", name(toolbox), name(device));
  const bool restored = toolbox == LoginCheckStatus::Valid || device == LoginCheckStatus::Valid;
  // An account mismatch rejects by itself, but a refused token needs the device to be refused too.
  // For example, ServiceRejected with DeviceMissing is neither restored nor rejected, so it falls
  // through to the deferred error and the file stays for another try.
  const bool rejected = toolbox == LoginCheckStatus::AccountMismatch ||
                        (toolbox == LoginCheckStatus::TokenRejected && rejects_device(device));
  if (restored) {
    ZARN_TRY(now, unix_now());
    candidate.check_deadline = now + login_validity_seconds;
    candidate.toolbox_check = toolbox;
    candidate.device_check = device;
    // Set when the device alone vouched for the login; renew_device_token then refuses to use its
    // toolbox token.
    candidate.device_only = toolbox != LoginCheckStatus::Valid;
    auto summary = login_summary(candidate);
    {
      // Taken inside the device operation lock, the order end_desktop_session follows too. It
      // waits for a running with_login_owner operation to finish before the login is replaced.
      auto running = cloud.login_operation->lock();
      if (!running) return std::unexpected(text(restore_lock_failed_text));
      ZARN_TRY_VOID(store_login(cloud, std::move(candidate), true, restore_lock_failed_text));
    }
    cloud_log(task_target, LogLevel::Info, "event=desktop_session_restored " + statuses);
    return std::optional<model::LoginSummary>(std::move(summary));
  }
  if (rejected) {
    // If the file cannot be deleted, the error is returned, so a rejected login is not reported as
    // cleared while it is still on disk.
    ZARN_TRY_VOID(delete_saved_login(cloud));
    cloud_log(task_target, LogLevel::Info, "event=desktop_session_restore_rejected " + statuses);
    return std::optional<model::LoginSummary>{};
  }
  cloud_log(task_target, LogLevel::Warn, "event=desktop_session_restore_deferred " + statuses);
  return std::unexpected(text(restore_deferred_text));
}

Result<void> refresh_login_if_due(const Cloud& cloud) {
  ZARN_TRY(now, unix_now());
  bool due = false;
  {
    auto slot = cloud.login_state->lock();
    if (!slot) return std::unexpected(text(login_unreadable_text));
    const auto& held = **slot;
    if (!held) return {};
    // With a deadline of 1000 and the 90 second window, the check becomes due at 910. The addition
    // on the left avoids an unsigned subtraction that would wrap for a small deadline.
    due = now + login_check_window_seconds >= held->check_deadline;
  }
  // By now the login lock has been released, which matters because check_login_session takes it
  // again.
  if (!due) return {};
  ZARN_TRY_VOID(check_login_session(cloud));
  return {};
}

// Re-verifies the held login and then extends it, keeps it with its old deadline, or ends it. The
// requests run on a copy, and the outcome is stored when the generation is still the one seen at
// the start.
Result<std::optional<model::LoginSummary>> check_login_session(const Cloud& cloud) {
  std::unique_lock verifying(*cloud.verification_lock, std::try_to_lock);
  if (!verifying.owns_lock()) return std::unexpected(text(verifying_text));
  ZARN_TRY(generation, device_generation(cloud));
  std::optional<LoginSession> copy;
  {
    auto slot = cloud.login_state->lock();
    if (!slot) return std::unexpected(text(login_unreadable_text));
    copy = **slot;
  }
  if (!copy) return std::optional<model::LoginSummary>{};
  auto login = std::move(*copy);

  ZARN_TRY(toolbox, verify_toolbox_token(cloud, login));
  auto device = LoginCheckStatus::NotChecked;
  // Starts from the old deadline, so checks that settle nothing do not lengthen the session. If
  // they keep failing from 910 on, a login with deadline 1000 lasts until 1000.
  auto deadline = login.check_deadline;
  auto device_only = login.device_only;
  std::optional<std::string_view> end_reason;
  if (toolbox == LoginCheckStatus::Valid) {
    ZARN_TRY(now, unix_now());
    // A valid toolbox token lifts an earlier device_only mark and makes the device request
    // unnecessary, so the device status goes back to NotChecked.
    device_only = false;
    deadline = now + login_validity_seconds;
  } else {
    device = verify_device_login(cloud, login);
    const bool token_refused =
        toolbox == LoginCheckStatus::TokenRejected || toolbox == LoginCheckStatus::AccountMismatch;
    if (rejects_device(device)) {
      // A refused device ends the session when the toolbox token was refused as well, or when the
      // login already rested on the device alone. If the toolbox was merely unreachable, the login
      // goes on until its deadline.
      if (token_refused || device_only) end_reason = "authorization_invalid";
    } else if (device == LoginCheckStatus::Valid) {
      ZARN_TRY(now, unix_now());
      // The device now carries the login, so the deadline is extended although the toolbox did not
      // confirm it.
      device_only = true;
      deadline = now + login_validity_seconds;
    } else if (token_refused) {
      // The token was refused and the device gave no clear answer. The mark is set without
      // extending the deadline, and a later device refusal then ends the session even if the
      // toolbox cannot be reached.
      device_only = true;
    }
  }
  if (!end_reason) {
    ZARN_TRY(now, unix_now());
    // A deadline just extended above lies ahead of now, so this catches logins that nothing
    // confirmed in time.
    if (deadline <= now) end_reason = "verification_grace_expired";
  }
  if (end_reason) {
    // The saved file is deleted when the authorisation was refused. After a mere expiry it is
    // kept, so restore_saved_login can try it again later.
    const auto handling =
        *end_reason == "authorization_invalid" ? SavedLoginHandling::Delete : SavedLoginHandling::Keep;
    // Passing the generation makes this fail with the login-changed text if somebody signed in
    // during the check, so the new login is not ended by a verdict on the old one.
    ZARN_TRY_VOID(end_desktop_session(cloud, generation, std::nullopt, handling));
    cloud_log(task_target, LogLevel::Warn,
              fmt::format("event=desktop_session_ended pid={} generation={} reason={} toolbox_check={} device_check={}",
                          app::process_id(), generation, *end_reason, name(toolbox), name(device)));
    return std::optional<model::LoginSummary>{};
  }

  const bool changed = toolbox != login.toolbox_check || device != login.device_check;
  {
    const auto device_operation = lock_device_operation(cloud);
    if (!device_operation) return std::unexpected(device_operation.error());
    ZARN_TRY(current_generation, device_generation(cloud));
    // The result belongs to a login that has since been replaced, so it is dropped and the caller
    // is told to refresh.
    if (current_generation != generation) return std::unexpected(text(login_changed_text));
    auto running = cloud.login_operation->lock();
    if (!running) return std::unexpected(text(login_update_failed_text));
    login.check_deadline = deadline;
    login.toolbox_check = toolbox;
    login.device_check = device;
    login.device_only = device_only;
    // The generation stays as it is because this is still the same login; advancing it would
    // invalidate work in progress for no reason.
    ZARN_TRY_VOID(store_login(cloud, login, false, login_update_failed_text));
  }
  if (changed)
    cloud_log(task_target, toolbox == LoginCheckStatus::Valid ? LogLevel::Info : LogLevel::Warn,
              fmt::format("event=desktop_session_check_changed pid={} generation={} toolbox_check={} device_check={} "
                          "device_only={}",
                          app::process_id(), generation, name(toolbox), name(device), device_only));
  return std::optional<model::LoginSummary>(login_summary(login));
}

// Ends the current login and optionally installs `next`, all under both operation locks. The steps
// run so that a failure leaves either the old login untouched or nobody signed in, not a new login
// beside leftovers of the old one. Without an expected generation, the login is replaced whatever
// it is.
Result<void> end_desktop_session(const Cloud& cloud, std::optional<std::uint64_t> expected_generation,
                                 std::optional<LoginSession> next, SavedLoginHandling handling,
                                 const model::SavedLogin* saved) {
  const auto device_operation = lock_device_operation(cloud);
  if (!device_operation) return std::unexpected(device_operation.error());
  ZARN_TRY(generation, device_generation(cloud));
  if (expected_generation && generation != *expected_generation) return std::unexpected(text(login_changed_text));
  auto running = cloud.login_operation->lock();
  if (!running) return std::unexpected(text(login_update_failed_text));
  bool signed_in = false;
  {
    auto slot = cloud.login_state->lock();
    if (!slot) return std::unexpected(text(login_update_failed_text));
    signed_in = (*slot)->has_value();
  }
  // Done first, so a file that cannot be deleted stops the call while the login is still in place.
  if (handling == SavedLoginHandling::Delete) ZARN_TRY_VOID(delete_saved_login(cloud));
  // Nothing is held and nothing follows, so there is no browser or dispatch state to clear. The
  // generation still advances, which makes a restore running at this moment discard its result.
  if (!signed_in && !next) return advance_device_generation(cloud);
  {
    ZARN_TRY(profiles_db, app::open_browser_profiles_db(app::browser_profiles_state(cloud.store_path.parent_path())));
    // Browser logins are cleared before the slot is emptied; if this fails, the old login remains
    // and the call can be repeated.
    ZARN_TRY_VOID(desktop_core::clear_browser_logins(profiles_db));
  }
  // Empties the slot and advances the generation in one step. If a later step fails, the result is
  // a signed-out state, and readers do not see the old login while its work is being cancelled.
  ZARN_TRY_VOID(store_login(cloud, std::nullopt, true, login_update_failed_text));
  if (auto cleared = cancel_dispatch_and_queries(cloud.store_path); !cleared)
    return std::unexpected(desktop_core::message_text(cleared.error()));
  // Written before the new login goes into the slot, so a failed save is returned as an error with
  // nobody signed in.
  if (handling == SavedLoginHandling::Write && saved) ZARN_TRY_VOID(write_saved_login(cloud.store_path, *saved));
  // The generation was already advanced when the slot was emptied, so one replacement counts once.
  // With no `next` this stores an empty slot again.
  return store_login(cloud, std::move(next), false, login_update_failed_text);
}

}  // namespace zarn::cloud
