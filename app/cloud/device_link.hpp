// The device link with the multistore service: pairing this computer with
// the signed-in toolbox account and forgetting it, the link's status with
// the shops the service reports for the device, the account's own shops,
// and the binding of shops to a browser profile or to a live shop.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud.hpp"
#include "desktop_core/json.hpp"
#include "model/account_records.hpp"
#include "model/browser_records.hpp"
#include "profiles/browser_profiles.hpp"

namespace zarn::cloud {

inline constexpr std::size_t pairing_secret_bytes = 43;
inline constexpr std::size_t max_bound_shops = 500;
inline constexpr std::int64_t temu_platform = 1;

inline constexpr std::string_view relogin_before_pairing_text = "请重新登录工具箱后再授权设备。";
inline constexpr std::string_view pairing_code_invalid_text = "服务返回的配对码无效。";
inline constexpr std::string_view device_token_invalid_text = "服务返回的设备令牌无效。";
inline constexpr std::string_view device_id_invalid_text = "设备编号无效。";
inline constexpr std::string_view pairing_changed_text = "登录或设备授权已变更，请重试。";
inline constexpr std::string_view device_shops_invalid_text = "服务返回的店铺列表无效。";
inline constexpr std::string_view account_shops_invalid_text = "服务返回的账号店铺列表无效。";
inline constexpr std::string_view binding_account_mismatch_text = "当前账号与设备授权不匹配。";
inline constexpr std::string_view binding_account_changed_text = "客户端账号已变更，请重新选择店铺。";
inline constexpr std::string_view binding_choose_one_shop_text = "请选择一家当前已连接的店铺。";
inline constexpr std::string_view binding_profile_missing_text = "浏览器配置不存在，请重新打开页面。";
inline constexpr std::string_view binding_connections_unreadable_text = "无法读取店铺连接。";
inline constexpr std::string_view binding_shops_refused_text = "请选择对应浏览器当前插件已识别的全托店铺。";
inline constexpr std::string_view binding_not_paired_text = "请先授权设备。";

// The stable profile id that stands for one shop bound without a managed
// browser profile: a version-8 UUID from SHA-256 of "live-shop:<install>:<shop>".
std::string live_shop_key(std::string_view install_id, std::string_view shop_id);
// The text itself when it reads as a UUID in one of the four usual forms.
std::optional<std::string> valid_device_id(std::string_view text);
// An element with `platform` the integer 1 and `mallId` the text `mall_id`.
bool shops_match_platform(std::span<const desktop_core::json::Value> shops, std::string_view mall_id);

// The pairing verifier (43 base64url characters) and its hex SHA-256.
struct PairingVerifier {
  std::string verifier;
  std::string hash;
};
PairingVerifier new_pairing_verifier();

Result<model::CloudStatus> pair_device(const Cloud& cloud);
Result<void> forget_device(const Cloud& cloud);
Result<model::CloudStatus> refresh_device_status(const Cloud& cloud);
Result<std::vector<desktop_core::json::Value>> fetch_account_shops(const Cloud& cloud);
Result<void> bind_browser_shops(const Cloud& cloud, std::optional<std::string> profile_id, std::optional<std::string> expected_account,
                                std::span<const model::BrowserShopInput> shops);

}  // namespace zarn::cloud
