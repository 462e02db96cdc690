// The photo store of photo rules: task-photos/<sha256(account)>/<sha256(bytes)>
// in the data folder, the image checks, and the payload form that embeds
// the referenced photos as base64 when a photo task leaves the computer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud.hpp"
#include "cloud/server_requests.hpp"

namespace zarn::cloud {

inline constexpr std::string_view task_photos_folder = "task-photos";
inline constexpr std::size_t photo_size_limit = 716'800;
inline constexpr std::size_t photo_payload_limit = 1'000'000;

inline constexpr std::string_view photo_dir_unknown_text = "无法定位本机图片目录。";
inline constexpr std::string_view photo_dir_failed_text = "无法创建本机实拍图目录。";
inline constexpr std::string_view photo_save_failed_text = "无法保存本机实拍图。";
inline constexpr std::string_view photo_kind_text = "请选择有效的 JPG 或 PNG 图片。";
inline constexpr std::string_view photo_reference_text = "图片引用无效，请在本机重新选择图片。";
inline constexpr std::string_view photo_missing_text = "指定执行设备缺少实拍图，请重新选择图片。";
inline constexpr std::string_view photo_unreadable_text = "无法读取本机实拍图。";
inline constexpr std::string_view photo_total_text = "单条规则的实拍图总大小最多 700 KiB。";
inline constexpr std::string_view photo_changed_text = "本机实拍图内容已变化，请重新选择图片。";
inline constexpr std::string_view photo_mode_text = "实拍图定时任务目前支持追加图片。";
inline constexpr std::string_view photo_images_text = "任务缺少本机图片。";
inline constexpr std::string_view photo_position_text = "实拍图位置无效。";
inline constexpr std::string_view photo_count_text = "实拍图数量超过该位置上限。";
inline constexpr std::string_view photo_none_text = "请选择至少一张实拍图。";
inline constexpr std::string_view photo_payload_text = "实拍图任务超过通信大小限制。";

// "image/png" or "image/jpeg" from the leading bytes, or "" for anything else.
std::string_view photo_media_type(std::span<const std::uint8_t> bytes) noexcept;

Result<std::filesystem::path> task_photos_dir(const Cloud& cloud, std::string_view account_id);
Result<std::string> save_task_photo(const Cloud& cloud, std::string_view expected_account,
                                    std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> read_task_photo(const std::filesystem::path& folder, std::string_view reference,
                                                  std::size_t allowed);
// Adds `photoFiles` to the payload (changed in place, also on the size failure).
Result<void> prepare_photo_task(const Cloud& cloud, std::string_view account_id, Json& payload);
// The preview body: "data:<type>;base64,<bytes>" of a stored photo.
Result<std::string> task_photo_preview(const Cloud& cloud, std::string_view expected_account,
                                       std::string_view reference);

}  // namespace zarn::cloud
