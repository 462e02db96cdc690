// WeChat binding on the user service (status, QR code, cancel) with the QR
// image check and the validity cap, and the report-delivery simulation of
// the test environment's multistore service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cloud/cloud.hpp"
#include "model/wechat.hpp"

namespace zarn::cloud {

// Upper bound on the validity passed to the caller, whatever the service grants; time already
// spent on the request is then taken off.
inline constexpr std::uint64_t wechat_qr_validity_cap_seconds = 300;
// Matched exactly and case-sensitively, so another image type or an extra parameter is refused
// before decoding.
inline constexpr std::string_view wechat_qr_prefix = "data:image/png;base64,";
// The base64 length of `wechat_qr_max_bytes`: 262,144 bytes make 87,382 groups of four characters.
// Change the two together.
inline constexpr std::size_t wechat_qr_max_base64 = 349'528;
// The length of the PNG signature, the least that the type check can recognise.
inline constexpr std::size_t wechat_qr_min_bytes = 8;
inline constexpr std::size_t wechat_qr_max_bytes = 262'144;

inline constexpr std::string_view wechat_sign_in_text = "请先登录工具箱账号。";
inline constexpr std::string_view wechat_toolbox_login_text = "微信绑定管理需要有效的工具箱登录，请重新登录后再试。";
inline constexpr std::string_view wechat_root_invalid_text = "微信绑定服务地址无效。";
inline constexpr std::string_view wechat_main_account_text = "请使用工具箱主账号管理微信绑定。";
inline constexpr std::string_view wechat_login_expired_text = "工具箱登录已失效，请重新登录。";
inline constexpr std::string_view wechat_failed_text = "微信绑定请求失败，请重试。";
inline constexpr std::string_view wechat_reply_invalid_text = "微信绑定响应格式无效。";
inline constexpr std::string_view wechat_image_missing_text = "微信二维码图片缺失。";
inline constexpr std::string_view wechat_validity_missing_text = "微信二维码有效期缺失。";
inline constexpr std::string_view wechat_image_invalid_text = "微信二维码图片格式无效。";
inline constexpr std::string_view wechat_image_too_large_text = "微信二维码图片超过大小限制。";
inline constexpr std::string_view wechat_qr_expired_text = "微信二维码已过期，请刷新。";

inline constexpr std::string_view simulation_sign_in_text = "请先登录测试环境的工具箱账号。";
inline constexpr std::string_view simulation_wrong_login_text = "请使用当前测试环境账号重新打开模拟发送。";
inline constexpr std::string_view simulation_id_invalid_text = "本轮模拟报告编号无效。";
inline constexpr std::string_view simulation_refused_text = "服务未接受本次模拟请求。";
inline constexpr std::string_view simulation_reply_invalid_text = "模拟发送返回格式无效，请核对测试服务版本。";
inline constexpr std::string_view simulation_report_id_invalid_text = "报告编号格式无效。";
// Also answered when the push time is not positive, not just when the report ids differ.
inline constexpr std::string_view simulation_mismatch_text = "返回的报告与本轮请求不匹配。";

namespace wechat_op {
// An unset `watch_id` asks for the binding itself, and `check_following` counts only then. An
// empty string is still a set id and selects the switch status.
struct Status {
  std::optional<std::string> watch_id;
  bool check_following = false;
};
// Setting either flag makes a reply without a new QR code an error. Both are sent even when false.
struct Create {
  bool replace = false;
  bool profile = false;
};
struct Cancel {
  std::string watch_id;
};
}  // namespace wechat_op
using WechatOperation = std::variant<wechat_op::Status, wechat_op::Create, wechat_op::Cancel>;

// Succeeds for a PNG data URL within the limits above. The size text is for base64 that is too
// long; every other fault gets the format text.
Result<void> check_wechat_qr_image(std::string_view image);
// Fields of the response depend on the operation: a cancel returns a default one, and for a create
// that is not yet bound, `expires_in_seconds` is the time left, not the service's figure.
Result<model::ScanResponse> wechat_binding_request(const Cloud& cloud, WechatOperation operation);

// The test environment's multistore base, the only one simulations go to.
std::string simulation_service_base();
// `owner` is the account that opened the simulation; a different current login is refused before
// anything is sent.
Result<model::SimulationStatus> run_report_simulation(const Cloud& cloud, std::string_view owner,
                                                      const model::SimulationOperation& operation);
// The same against an explicit test environment base.
Result<model::SimulationStatus> run_report_simulation_at(const Cloud& cloud, std::string_view test_base,
                                                         std::string_view owner,
                                                         const model::SimulationOperation& operation);

}  // namespace zarn::cloud
