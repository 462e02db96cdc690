// The toolbox sign-in, the saved login file, its restore at start, the two
// verifications of a login, the periodic check, the end or replacement of
// a desktop session and the owner-scoped operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "cloud/cloud.hpp"
#include "model/account_records.hpp"

namespace zarn::cloud {

inline constexpr std::string_view saved_login_file_name = "toolbox-session.dpapi";
inline constexpr std::uint64_t login_validity_seconds = 600;
inline constexpr std::uint64_t login_check_window_seconds = 90;
inline constexpr std::size_t phone_length = 11;
inline constexpr std::size_t max_password_bytes = 512;
inline constexpr std::size_t max_sms_code_bytes = 16;
inline constexpr std::size_t max_token_bytes = 1024;

inline constexpr std::string_view invalid_phone_or_password_text = "请输入有效的手机号和密码。";
inline constexpr std::string_view wrong_phone_or_password_text = "手机号或密码错误。";
inline constexpr std::string_view wrong_sms_code_text = "验证码错误或已过期。";
inline constexpr std::string_view login_refused_text = "工具箱登录失败，请检查账号或稍后重试。";
inline constexpr std::string_view no_token_text = "工具箱未返回有效登录凭据。";
inline constexpr std::string_view login_result_invalid_text = "登录结果无效。";
inline constexpr std::string_view user_info_failed_text = "无法验证工具箱账号，请检查当前环境的用户服务。";
inline constexpr std::string_view encode_failed_text = "无法编码登录会话。";
inline constexpr std::string_view no_session_folder_text = "缺少登录会话目录。";
inline constexpr std::string_view create_session_file_failed_text = "无法创建登录会话文件。";
inline constexpr std::string_view write_session_file_failed_text = "无法写入登录会话文件。";
inline constexpr std::string_view save_session_failed_text = "无法保存登录会话。";
inline constexpr std::string_view delete_session_failed_text = "无法删除已保存的登录会话，请重试。";
inline constexpr std::string_view verifying_text = "正在验证桌面登录状态。";
inline constexpr std::string_view read_session_failed_text = "无法读取已保存的登录会话。";
inline constexpr std::string_view saved_session_unreadable_text = "已保存的登录会话无法读取，请重新登录。";
inline constexpr std::string_view restore_deferred_text = "暂时无法验证上次登录，请重试。";
inline constexpr std::string_view restore_lock_failed_text = "无法恢复登录会话。";
inline constexpr std::string_view login_changed_text = "登录已变更，请刷新。";
inline constexpr std::string_view login_update_failed_text = "无法更新桌面登录状态。";
inline constexpr std::string_view owner_changed_text = "桌面登录已变更，请重新打开浏览器管理。";

// A toolbox account's phone number: exactly `phone_length` ASCII digits.
bool is_toolbox_phone(std::string_view phone);

std::filesystem::path saved_login_path(const std::filesystem::path& store_path);
model::LoginSummary login_summary(const LoginSession& login);

Result<model::LoginSummary> login_with_phone(const Cloud& cloud, std::string_view environment, std::string_view phone,
                                             std::string_view password, std::string_view sms_code);
Result<model::LoginSummary> login_finish(const Cloud& cloud, std::string_view environment, std::string_view phone,
                                         std::string_view token);
Result<void> write_saved_login(const std::filesystem::path& store_path, const model::SavedLogin& saved);
Result<void> delete_saved_login(const Cloud& cloud);
Result<std::optional<model::LoginSummary>> restore_saved_login(const Cloud& cloud);

Result<LoginCheckStatus> verify_toolbox_token(const Cloud& cloud, const LoginSession& login);
LoginCheckStatus verify_device_login(const Cloud& cloud, const LoginSession& login);
Result<std::optional<model::LoginSummary>> check_login_session(const Cloud& cloud);
Result<void> refresh_login_if_due(const Cloud& cloud);

enum class SavedLoginHandling : std::uint8_t { Write, Delete, Keep };

// `saved` is used with the Write handling only.
Result<void> end_desktop_session(const Cloud& cloud, std::optional<std::uint64_t> expected_generation,
                                 std::optional<LoginSession> next, SavedLoginHandling handling,
                                 const model::SavedLogin* saved = nullptr);

// Runs `operation` under the login operation lock while `owner_key` is
// still the signed-in, unexpired owner. Every replacement of the login takes
// that lock too, so none lands while the operation runs; the login itself is
// only copied, so its readers never wait for the operation. The operation
// gives a Result<T>.
template <class F>
auto with_login_owner(const Cloud& cloud, std::string_view owner_key, F&& operation)
    -> std::invoke_result_t<F, const LoginSession&> {
  auto running = cloud.login_operation->lock();
  if (!running) return std::unexpected(std::string(login_unreadable_text));
  auto held = held_login(cloud);
  if (!held) return std::unexpected(std::move(held).error());
  if (!*held) return std::unexpected(std::string(sign_in_first_text));
  const LoginSession& login = **held;
  auto now = unix_now();
  if (!now) return std::unexpected(std::move(now).error());
  if (*now >= login.check_deadline || login.base_url + "|" + login.account_id != owner_key)
    return std::unexpected(std::string(owner_changed_text));
  return std::forward<F>(operation)(login);
}

}  // namespace zarn::cloud
