// Device-authorised requests. No device lock is held across a request; the 20004 handling of the explicit renewal takes it
// (then the login lock) only after the reply, and marks the login only when
// neither the generation nor the toolbox token changed meanwhile.
#include "cloud/device_requests.hpp"

#include <fmt/format.h>

#include "cloud/cloud_log.hpp"
#include "cloud/device.hpp"
#include "desktop_core/try.hpp"
#include "desktop_core/uuid.hpp"

namespace zarn::cloud {

namespace {


// Takes the bare token and adds the Bearer prefix. send_device_request_raw applies it to requests
// built by its callers, while device_request below covers the ones built here.
void set_bearer(HttpRequest& request, std::string_view device_token) {
  request.set_header("Authorization", "Bearer " + std::string(device_token));
}

HttpRequest device_request(std::string method, const DeviceCall& device, std::string_view path) {
  auto request = make_request(std::move(method), device.device_base + std::string(path));
  set_bearer(request, device.device_token);
  return request;
}

}  // namespace

// Normalises the stored URL before comparing, so the login's base_url has to match the normalised
// form exactly. Being signed out gives the same mismatch text as being signed in to another
// environment.
Result<std::string> check_device_environment(const Cloud& cloud, std::string_view stored_base_url) {
  ZARN_TRY(base, normalize_multistore_base(stored_base_url));
  ZARN_TRY(login, current_login(cloud));
  if (!login || login->base_url != base) return std::unexpected(std::string(environment_mismatch_text));
  return base;
}

Result<std::string> require_account_id(const Cloud& cloud) {
  ZARN_TRY(account, current_account_id(cloud));
  if (!account) return std::unexpected(std::string(sign_in_first_text));
  return *account;
}

// The reply is returned unchanged whatever its code, so a rejection is logged here but still has
// to be handled by the caller. The request id is kept in a local because the request has been
// moved away by the time the log line is written.
Result<Json> log_device_rejection(HttpTransport& client, HttpRequest request, std::string_view endpoint_label) {
  const auto request_id = desktop_core::new_uuid_v4_text();
  request.set_header("X-Request-Id", request_id);
  ZARN_TRY(reply, send_and_read_json(client, std::move(request)));
  if (integer_code(reply) == code_device_rejected)
    cloud_log(app::server_requests_target, app::LogLevel::Warn,
              fmt::format("event=device_authorization_rejected endpoint={} code={} request_id={}", endpoint_label,
                          code_device_rejected, request_id));
  return reply;
}

// Sends once, and when the reply asks for a renewal, renews and sends the same request a second
// time. The second reply is returned as it is, even if it carries the renewal code again, so there
// is no loop.
Result<Json> send_device_request_raw(const Cloud& cloud, HttpRequest request, const DeviceCall& device) {
  ZARN_TRY(client, http_client(cloud));
  set_bearer(request, device.device_token);
  // Copied after the bearer is set and before the original is moved into the send, so the resend
  // carries the same headers and the same device token.
  HttpRequest copy = request;
  ZARN_TRY(reply, send_and_read_json(*client, std::move(request)));
  if (integer_code(reply) != code_device_renew) return reply;
  ZARN_TRY(renewal, renew_device_token(cloud, device));
  // The renewal reply is read just for its outcome. If it does not hold usable data, the error is
  // returned and the copy is not sent.
  ZARN_TRY_VOID(read_envelope_data(renewal));
  return send_and_read_json(*client, std::move(copy));
}

Result<Json> send_device_request(const Cloud& cloud, HttpRequest request, const DeviceCall& device) {
  ZARN_TRY(reply, send_device_request_raw(cloud, std::move(request), device));
  return read_envelope_data(reply);
}

// Renews with both credentials, the device token as bearer and the toolbox token in its own
// header. A device_only login is turned away before the network, since its toolbox token is no
// longer relied on, and so is a device_base that does not belong to the signed-in environment.
Result<Json> renew_device_token(const Cloud& cloud, const DeviceCall& device) {
  ZARN_TRY_VOID(ensure_device_unchanged(cloud, device.generation, device.account_id));
  ZARN_TRY(login, current_login(cloud));
  if (!login || login->account_id != device.account_id || login->device_only ||
      device.device_base != login->base_url + std::string(device_api_suffix))
    return std::unexpected(std::string(relogin_for_device_text));
  ZARN_TRY(client, http_client(cloud));
  auto request = device_request("POST", device, "/devices/renew");
  request.set_header("token", login->token);
  ZARN_TRY(reply, log_device_rejection(*client, std::move(request), "devices/renew"));
  // Checked again because the request ran without a lock. A reply that arrives after the device or
  // account changed is reported as an error instead of being handed to the caller.
  ZARN_TRY_VOID(ensure_device_unchanged(cloud, device.generation, device.account_id));
  if (integer_code(reply) != code_token_refused) return reply;
  // From here the outcome is the relogin text or a lock error; the rest decides whether the login
  // is marked too. The device lock is taken before the login lock, the same order store_login
  // uses; reversing it in one place could deadlock the two.
  ZARN_TRY(device_guard, lock_device_state(cloud));
  if (*device_guard == device.generation) {
    auto slot = cloud.login_state->lock();
    if (!slot) return std::unexpected(std::string(login_unreadable_text));
    // The token comparison keeps a newer login from being marked because of an answer that
    // concerned the older token.
    if (auto& held = **slot; held && held->token == login->token) held->device_only = true;
  }
  return std::unexpected(std::string(relogin_for_device_text));
}

// Reads /shops and uses expiresAt in its data to decide on an early renewal. That first renewal
// sends the device token alone; when either reply carries the renewal code, renew_device_token
// follows with the toolbox login. A rejection is a normal result here, not an error.
Result<std::variant<Json, DeviceRejected>> renew_device_if_due(const Cloud& cloud, const DeviceCall& device) {
  ZARN_TRY(client, http_client(cloud));
  ZARN_TRY(status, log_device_rejection(*client, device_request("GET", device, "/shops"), "shops"));
  Json reply = std::move(status);
  if (integer_code(reply) == 0) {
    ZARN_TRY(now, unix_now());
    const auto data = reply.find("data");
    if (data != reply.end() && data->is_object()) {
      const auto expires = data->find("expiresAt");
      if (expires != data->end() && expires->is_number_integer()) {
        // A negative expiry is mapped to 0, because read as unsigned it would become a huge value
        // and look far from expiring.
        const bool negative = !expires->is_number_unsigned() && expires->get<std::int64_t>() < 0;
        const std::uint64_t at = negative ? 0 : expires->get<std::uint64_t>();
        // Guards the unsigned subtraction: an expiry already past gives 0 and not a wrapped
        // number. With 600,000 seconds left the token is renewed, with 700,000 it is left alone.
        const std::uint64_t left = at > now ? at - now : 0;
        if (left <= static_cast<std::uint64_t>(device_renewal_window_seconds)) {
          ZARN_TRY(renewed,
                   log_device_rejection(*client, device_request("POST", device, "/devices/renew"), "devices/renew"));
          reply = std::move(renewed);
        }
      }
    }
  }
  if (integer_code(reply) == code_device_renew) {
    ZARN_TRY(renewed, renew_device_token(cloud, device));
    reply = std::move(renewed);
  }
  if (integer_code(reply) == code_device_rejected) return DeviceRejected{};
  ZARN_TRY(data, read_envelope_data(reply));
  return std::move(data);
}

// Holds the device operation lock from the generation check to the update, so the device cannot be
// replaced by another holder of that lock in between.
Result<void> drop_rejected_device_token(const Cloud& cloud, std::uint64_t generation,
                                        std::span<const std::uint8_t> token_blob) {
  const auto operation = lock_device_operation(cloud);
  if (!operation) return std::unexpected(operation.error());
  ZARN_TRY(current, device_generation(cloud));
  if (current != generation) return std::unexpected(std::string(device_changed_text));
  ZARN_TRY(db, ensure_desktop_cloud_row(cloud.store_path));
  // Matching on the token blob as well as the row leaves a token stored since then untouched.
  auto update = db.prepare("UPDATE desktop_cloud SET token=NULL WHERE id=1 AND token=:token");
  if (!update || !update->bind_named({{":token", token_blob}}) || !update->step())
    return std::unexpected(std::string(device_config_failed_text));
  // The generation advances when a token was really removed. No matching row counts as success and
  // leaves the generation as it was.
  if (db.changes() == 1) return advance_device_generation(cloud);
  return {};
}

}  // namespace zarn::cloud
