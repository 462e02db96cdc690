// WeChat binding and report simulation. Both relay the web UI's request
// with the toolbox token and hold no lock across it; the generation and
// the signed-in account are compared before the request and again before a
// success is answered, so a sign-in change turns a late success into that
// check's failure text.
#include "automation/wechat_binding.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "automation/task_photos.hpp"
#include "cloud/server_requests.hpp"
#include "cloud/url.hpp"
#include "desktop_core/try.hpp"
#include "platform/base64.hpp"
#include "shopdesk/build_settings.hpp"

namespace zarn::cloud {

namespace {

// Compared with the `code` inside the JSON reply, not with the HTTP status; an HTTP 403 is
// answered earlier with the host and status text.
constexpr std::int64_t code_main_account_only = 403;
constexpr std::string_view binding_suffix = "/wechat-binding";
constexpr std::string_view simulations_path = "/v1/temu-multistore/wechat-report/simulations";

// Query values are text, and `std::to_string` would turn a bool into 1 or 0.
std::string_view flag(bool value) { return value ? "true" : "false"; }

// The reply's own non-empty `msg`, else the fallback.
std::string message_or(const Json& reply, std::string_view fallback) {
  if (reply.is_object()) {
    const auto msg = reply.find("msg");
    if (msg != reply.end() && msg->is_string() && !msg->get_ref<const std::string&>().empty())
      return msg->get<std::string>();
  }
  return std::string(fallback);
}

// A missing `data` becomes null and is left to the model reader to accept or refuse.
Json data_of(const Json& reply) {
  const auto data = reply.find("data");
  return data == reply.end() ? Json(nullptr) : *data;
}

// Builds the request without the token, which the caller adds. `Cancel` is handled as the
// remaining case, so a new alternative needs its own branch before the last return, or `std::get`
// throws.
HttpRequest binding_request(const std::string& root, const WechatOperation& operation) {
  if (const auto* status = std::get_if<wechat_op::Status>(&operation)) {
    // A watch id takes precedence: the request becomes a POST on the switch status, and
    // `check_following` is not sent.
    if (status->watch_id)
      return json_request("POST", root + "/scan-h5/switch-status", Json{{"watchId", *status->watch_id}});
    return make_request("GET", root + (status->check_following ? query_string({{"checkFollowing", "true"}}) : ""));
  }
  if (const auto* create = std::get_if<wechat_op::Create>(&operation))
    return make_request("POST", root + "/scan-h5" +
                                    query_string({{"replace", std::string(flag(create->replace))},
                                                  {"profile", std::string(flag(create->profile))}}));
  return json_request("POST", root + "/scan-h5/switch-cancel",
                      Json{{"watchId", std::get<wechat_op::Cancel>(operation).watch_id}});
}

// Without a create this asks for the status of `id`. A create with no outcome starts a simulation,
// and one with an outcome posts to the task-result path instead. In each case `id` is the parsed
// UUID, not the caller's raw text.
HttpRequest simulation_request(const std::string& endpoint, const std::string& id,
                               const model::SimulationOperation& operation) {
  const auto* create = std::get_if<model::SimulationCreate>(&operation);
  if (!create) return make_request("GET", endpoint + "/" + id);
  if (!create->outcome) return json_request("POST", endpoint, Json{{"requestId", id}});
  return json_request("POST", endpoint + "/task-result",
                      Json{{"requestId", id}, {"outcome", model::serialize_task_outcome(*create->outcome)}});
}

}  // namespace

Result<void> check_wechat_qr_image(std::string_view image) {
  if (!image.starts_with(wechat_qr_prefix)) return fail(wechat_image_invalid_text);
  const auto encoded = image.substr(wechat_qr_prefix.size());
  // Limits the work before anything is decoded. The byte check below is still needed: 349,528
  // characters without padding decode to 262,146 bytes, two over the limit.
  if (encoded.size() > wechat_qr_max_base64) return fail(wechat_image_too_large_text);
  const auto bytes = platform::base64_decode_canonical(encoded);
  if (!bytes || bytes->size() < wechat_qr_min_bytes || bytes->size() > wechat_qr_max_bytes ||
      photo_media_type(*bytes) != "image/png")
    return fail(wechat_image_invalid_text);
  return {};
}

// Failures are reported from the outside in: login, address, connection, HTTP status, reply code,
// then content. The operation is kept to the end because it decides how the reply is judged.
Result<model::ScanResponse> wechat_binding_request(const Cloud& cloud, WechatOperation operation) {
  ZARN_TRY(generation, device_generation(cloud));
  ZARN_TRY(login, current_login(cloud));
  if (!login) return fail(wechat_sign_in_text);
  // A login that covers only the device is refused here, since the request needs the toolbox
  // token.
  if (login->device_only) return fail(wechat_toolbox_login_text);
  ZARN_TRY_VOID(ensure_device_unchanged(cloud, generation, login->account_id));
  const auto root = login->user_base_url + std::string(binding_suffix);
  ZARN_TRY(client, http_client(cloud));
  auto request = binding_request(root, operation);
  // Taken before sending, so that the time the reply spends on its way counts against the QR
  // code's validity.
  const auto started = std::chrono::steady_clock::now();
  // The host is needed for the error texts. An address that does not parse is refused here, before
  // the token is attached.
  const auto address = parse_url(root);
  if (!address || address->host.empty()) return fail(wechat_root_invalid_text);
  const std::string& host = address->host;

  request.set_header("token", login->token);
  auto logged = send_logged_request(*client, std::move(request));
  if (!logged) return std::unexpected(fmt::format("无法连接微信绑定服务（{}）。", host));
  if (const auto status = logged->response.status; status < 200 || status > 299)
    return std::unexpected(fmt::format("微信绑定请求失败（{}，HTTP {}）。", host, status));
  ZARN_TRY(reply, read_logged_response(*logged));
  // The two known codes get their own texts; any other failure shows the service's message, or the
  // general text when there is none.
  if (const auto code = integer_code(reply); code != 0) {
    if (code == code_main_account_only) return fail(wechat_main_account_text);
    if (code == code_token_refused) return fail(wechat_login_expired_text);
    return std::unexpected(message_or(reply, wechat_failed_text));
  }
  // The reply's data is not read for a cancel. Success is answered with an empty response, after
  // the same sign-in check as the other operations.
  if (std::holds_alternative<wechat_op::Cancel>(operation)) {
    ZARN_TRY_VOID(ensure_device_unchanged(cloud, generation, login->account_id));
    return model::ScanResponse{};
  }
  auto read = model::read_scan_response(desktop_core::json::Value(data_of(reply)));
  if (!read) return fail(wechat_reply_invalid_text);
  auto response = std::move(*read);
  if (const auto* create = std::get_if<wechat_op::Create>(&operation)) {
    // Both flags ask for a new QR code, so a reply that merely says "bound" did not carry out the
    // request. With both flags off, an existing binding is a valid answer.
    if (response.bound && (create->replace || create->profile))
      return std::unexpected(fmt::format("服务器（{}）未返回本次二维码，请确认工具箱后端已更新。", host));
    if (!response.bound) {
      if (!response.image_data) return fail(wechat_image_missing_text);
      if (!response.expires_in_seconds) return fail(wechat_validity_missing_text);
      ZARN_TRY_VOID(check_wechat_qr_image(*response.image_data));
      // If the service grants 600 seconds and 4 have passed, the cap makes it 300 and the result
      // is 296. A grant of 120 would give 116.
      const auto cap = std::min(*response.expires_in_seconds, wechat_qr_validity_cap_seconds);
      const auto elapsed = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
      // Also keeps the unsigned subtraction below from wrapping. A validity of zero ends here at
      // once, because an elapsed time of zero already reaches it.
      if (elapsed >= cap) return fail(wechat_qr_expired_text);
      response.expires_in_seconds = cap - elapsed;
    }
  }
  ZARN_TRY_VOID(ensure_device_unchanged(cloud, generation, login->account_id));
  return response;
}

std::string simulation_service_base() {
  return std::string(shopdesk::build::test_service_origin) + "/api/multistore_api";
}

Result<model::SimulationStatus> run_report_simulation(const Cloud& cloud, std::string_view owner,
                                                      const model::SimulationOperation& operation) {
  return run_report_simulation_at(cloud, simulation_service_base(), owner, operation);
}

// Takes the base as a parameter so that it need not be the built-in one. The login must still
// belong to that base, which keeps the token from going to a service it was not issued for.
Result<model::SimulationStatus> run_report_simulation_at(const Cloud& cloud, std::string_view test_base,
                                                         std::string_view owner,
                                                         const model::SimulationOperation& operation) {
  ZARN_TRY(generation, device_generation(cloud));
  ZARN_TRY(login, current_login(cloud));
  if (!login) return fail(simulation_sign_in_text);
  // The bases are compared as plain text, so a trailing slash on one side is enough to refuse the
  // login.
  if (login->base_url != test_base || login->account_id != owner) return fail(simulation_wrong_login_text);
  ZARN_TRY_VOID(ensure_device_unchanged(cloud, generation, owner));
  // Every alternative of the operation must have an `id`. The reference points into `operation`,
  // so nothing is copied.
  const auto& requested = std::visit([](const auto& op) -> const std::string& { return op.id; }, operation);
  const auto id = parse_uuid(requested);
  if (!id) return fail(simulation_id_invalid_text);
  ZARN_TRY(client, http_client(cloud));

  const auto endpoint = std::string(test_base) + std::string(simulations_path);
  auto request = simulation_request(endpoint, *id, operation);
  request.set_header("token", login->token);
  ZARN_TRY(reply, send_and_read_json(*client, std::move(request)));
  // Placed before the reply code is read, so a refusal meant for the previous account is not shown
  // after a sign-in change.
  ZARN_TRY_VOID(ensure_device_unchanged(cloud, generation, owner));
  if (integer_code(reply) != 0) return std::unexpected(message_or(reply, simulation_refused_text));
  auto read = model::read_simulation_status(desktop_core::json::Value(data_of(reply)));
  if (!read) return fail(simulation_reply_invalid_text);
  const auto report = parse_uuid(read->report_id);
  if (!report) return fail(simulation_report_id_invalid_text);
  // A status reply must name the report that was asked for. A create is not held to this, so its
  // reply may carry a different report id; a push time of zero or less is refused for both.
  if (read->push_at <= 0 || (std::holds_alternative<model::SimulationStatusRequest>(operation) && *report != *id))
    return fail(simulation_mismatch_text);
  return std::move(*read);
}

}  // namespace zarn::cloud
