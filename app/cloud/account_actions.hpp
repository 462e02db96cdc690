// The account actions of the sign-in screen (captcha, SMS codes,
// registration, password reset, invitation check) against the user service.
#pragma once

#include <string_view>

#include "cloud/cloud.hpp"
#include "cloud/server_requests.hpp"
#include "desktop_core/json.hpp"
#include "model/account_records.hpp"

namespace zarn::cloud {

inline constexpr std::size_t max_account_text_bytes = 512;
inline constexpr std::string_view account_text_too_long_text = "账号参数超出限制。";
inline constexpr std::string_view account_address_invalid_text = "账号服务地址无效。";
inline constexpr std::string_view invalid_mobile_text = "请输入有效手机号。";
inline constexpr std::string_view account_request_failed_text = "账号请求失败，请重试。";

// The gate an action takes: the read gate for the captcha pair.
bool uses_read_gate(model::AccountAction action) noexcept;

// {"data": reply data or null}, or a text.
Result<Json> run_account_action(const Cloud& cloud, std::string_view environment, model::AccountAction action,
                                const desktop_core::json::Value& input);

}  // namespace zarn::cloud
