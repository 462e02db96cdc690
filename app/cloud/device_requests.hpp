// Device-authorised requests to the multistore service: the Bearer device
// token, one renewal and one resend on 46112, the explicit renewal that
// needs the toolbox login, the status read that renews a token close to
// expiry, the 46102 rejection line and the removal of a rejected token.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cloud/cloud.hpp"
#include "cloud/server_requests.hpp"

namespace zarn::cloud {

inline constexpr std::string_view device_api_suffix = "/v1/temu-multistore";
inline constexpr std::int64_t device_renewal_window_seconds = 604'800;
inline constexpr std::string_view relogin_for_device_text = "请重新登录工具箱以恢复本机授权。";
inline constexpr std::string_view environment_mismatch_text = "当前登录环境与设备授权不匹配。";

// The normalised stored base URL when it is the signed-in environment's.
Result<std::string> check_device_environment(const Cloud& cloud, std::string_view stored_base_url);
Result<std::string> require_account_id(const Cloud& cloud);

// Sends with a fresh request id; a 46102 reply writes the rejection line.
Result<Json> log_device_rejection(HttpTransport& client, HttpRequest request, std::string_view endpoint_label);

struct DeviceCall {
  std::string device_base;
  std::string device_token;
  std::uint64_t generation = 0;
  std::string account_id;
};

Result<Json> send_device_request_raw(const Cloud& cloud, HttpRequest request, const DeviceCall& device);
Result<Json> send_device_request(const Cloud& cloud, HttpRequest request, const DeviceCall& device);
Result<Json> renew_device_token(const Cloud& cloud, const DeviceCall& device);

struct DeviceRejected {};
// The status data, or rejected (46102).
Result<std::variant<Json, DeviceRejected>> renew_device_if_due(const Cloud& cloud, const DeviceCall& device);

Result<void> drop_rejected_device_token(const Cloud& cloud, std::uint64_t generation,
                                        std::span<const std::uint8_t> token_blob);

}  // namespace zarn::cloud
