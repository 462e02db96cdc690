// Account actions. Every input member is read as text (absent or not a
// string: empty); the request carries no token, and a refusal shows the
// service's `msg` only when it is a string.
#include "cloud/account_actions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cloud/login.hpp"
#include "cloud/url.hpp"
#include "desktop_core/try.hpp"

namespace zarn::cloud {

namespace {

using model::AccountAction;
using Value = desktop_core::json::Value;

constexpr std::string_view captcha_type = "blockPuzzle";

// The limit counts bytes, not characters: 512 bytes pass and 513 are refused. An absent member is
// not an error, so callers can't tell it from an empty one.
Result<std::string> read_account_text(const Value& input, std::string_view key) {
  if (!input.is_object()) return std::string();
  const auto member = input.find(std::string(key));
  if (member == input.end() || !member->is_string()) return std::string();
  const auto& text = member->get_ref<const std::string&>();
  if (text.size() > max_account_text_bytes) return std::unexpected(std::string(account_text_too_long_text));
  return text;
}

// scheme://host[:port] of an absolute URL.
std::optional<std::string> origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  const auto authority_end = url.find_first_of("/?#", scheme_end + 3);
  const auto origin = url.substr(0, authority_end);
  // Nothing after "://" means there is no host, so there is no origin to build on.
  if (origin.size() == scheme_end + 3) return std::nullopt;
  return std::string(origin);
}

}  // namespace

// Must agree with the gate the caller takes a slot from; an action not named here answers false.
bool uses_read_gate(AccountAction action) noexcept {
  return action == AccountAction::CaptchaGet || action == AccountAction::CaptchaCheck;
}

Result<Json> run_account_action(const Cloud& cloud, std::string_view environment, AccountAction action,
                                const Value& input) {
  ZARN_TRY(endpoints, service_endpoints(environment));
  const auto account_service = account_service_base(endpoints.user_base_url);
  if (!account_service) return std::unexpected(std::string(account_address_invalid_text));
  const std::string account_base(*account_service);
  ZARN_TRY(client, http_client(cloud));
  // These three are read for every action, so an overlong one refuses even an action that does not
  // send it, before any request leaves.
  ZARN_TRY(phone, read_account_text(input, "phone"));
  ZARN_TRY(sms_code, read_account_text(input, "smsCode"));
  ZARN_TRY(password, read_account_text(input, "password"));

  HttpRequest request;
  // Each case fills `request` or returns a text; the sending and the reading of the reply are
  // shared below.
  switch (action) {
    case AccountAction::CaptchaGet:
    case AccountAction::CaptchaCheck: {
      // The captcha paths start at the server's root, so the path of the user base URL is cut off
      // first. The other actions keep a base path.
      const auto origin = origin_of(endpoints.user_base_url);
      if (!origin) return std::unexpected(std::string(account_address_invalid_text));
      if (action == AccountAction::CaptchaGet) {
        request = make_request("GET", fmt::format("{}/api/purcahse/captcha/get?captchaType={}", *origin, captcha_type));
      } else {
        ZARN_TRY(token, read_account_text(input, "token"));
        ZARN_TRY(point_json, read_account_text(input, "pointJson"));
        Json body = Json::object();
        body["captchaType"] = captcha_type;
        body["token"] = token;
        body["pointJson"] = point_json;
        request = json_request("POST", *origin + "/api/purcahse/captcha/check", body);
      }
      break;
    }
    case AccountAction::LoginSms:
    case AccountAction::RegisterSms:
    case AccountAction::ResetSms: {
      // Tested before sending, so a malformed number never costs a request.
      if (!is_toolbox_phone(phone)) return std::unexpected(std::string(invalid_mobile_text));
      const std::string_view path = action == AccountAction::LoginSms      ? "common/sms"
                                    : action == AccountAction::RegisterSms ? "common/sms_regist"
                                                                           : "common/sms/updatePwd";
      // The phone goes into a query string and must be percent-encoded; the JSON bodies below need
      // no such step, since the serializer escapes their text.
      request = make_request("GET", fmt::format("{}/{}?phone={}", account_base, path, percent_encode(phone)));
      break;
    }
    case AccountAction::Register: {
      ZARN_TRY(confirm, read_account_text(input, "confirmPas"));
      ZARN_TRY(invite, read_account_text(input, "inviteCode"));
      Json body = Json::object();
      body["phone"] = phone;
      body["password"] = password;
      body["smsCode"] = sms_code;
      body["confirmPas"] = confirm;
      body["inviteCode"] = invite;
      // Registration posts below `user_base_url` itself, while the password reset below uses
      // `account_base`.
      request = json_request("POST", endpoints.user_base_url + "/regist", body);
      break;
    }
    case AccountAction::ResetPassword: {
      ZARN_TRY(confirm, read_account_text(input, "confirmPas"));
      Json body = Json::object();
      body["phone"] = phone;
      body["smsCode"] = sms_code;
      // The input members are the same as for registration, but the body names differ: `password`
      // goes out as `newPassword` and `confirmPas` as `confirmPassword`.
      body["newPassword"] = password;
      body["confirmPassword"] = confirm;
      request = json_request("POST", account_base + "/common/updatePwd", body);
      break;
    }
    case AccountAction::CheckInvite: {
      // An absent code is sent as an empty parameter, not refused here.
      ZARN_TRY(code, read_account_text(input, "code"));
      request = make_request("GET", fmt::format("{}/invitationUser/checkInviteCode?code={}", account_base,
                                                percent_encode(code)));
      break;
    }
  }
  // A failure to send or to read the reply returns here with its own text; below this line there
  // is a JSON reply to judge.
  ZARN_TRY(reply, send_and_read_json(*client, std::move(request)));
  if (is_success_code(reply)) {
    const auto data = reply.find("data");
    // A success without `data` still answers an object with a null member, so the caller can read
    // `data` without testing for it.
    return Json{{"data", data == reply.end() ? Json(nullptr) : *data}};
  }
  if (reply.is_object()) {
    const auto msg = reply.find("msg");
    if (msg != reply.end() && msg->is_string()) return std::unexpected(msg->get<std::string>());
  }
  return std::unexpected(std::string(account_request_failed_text));
}

}  // namespace zarn::cloud
