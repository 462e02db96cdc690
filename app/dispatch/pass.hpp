// The dispatch worker and its pass: every 5 seconds, under the dispatch
// try-lock, the frame (account, device row, token), the results of queued
// tasks, the readiness report and, per reported route, at most one claimed
// task prepared and queued for the extension.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud.hpp"
#include "dispatch/routes.hpp"
#include "dispatch/templates.hpp"

namespace zarn::dispatch {

inline constexpr auto dispatch_pass_interval = std::chrono::seconds(5);
// The extension's port refuses a frame over this many bytes.
inline constexpr std::size_t extension_frame_limit = 1'048'576;
inline constexpr std::size_t failure_reason_chars = 300;

inline constexpr std::string_view targets_invalid_text = "服务端执行目标无效";
inline constexpr std::string_view claim_payload_invalid_text = "本机任务格式无效";
inline constexpr std::string_view credential_missing_text = "工具箱登录凭据不可用。";
inline constexpr std::string_view no_preparation_text = "桌面端暂不支持执行此类任务。";
inline constexpr std::string_view payload_too_large_text = "任务内容超过插件消息上限（1 MiB），无法下发。";

// Whether the message the host writes for this queued payload, with the
// token in it, stays within the extension's frame limit.
bool fits_extension_frame(const cloud::Json& payload, std::string_view token);

// What survives from pass to pass inside the worker.
struct DispatchWorkerState {
  AccountShops account_shops;
  ShopListCache shops;
  std::vector<std::string> readiness_lines;
};

Result<void> run_dispatch_pass(const cloud::Cloud& cloud, const std::filesystem::path& state_path,
                               DispatchWorkerState& state);
// One turn of the worker without its sleep: the login refresh, then a pass
// when the dispatch lock is free.
void dispatch_worker_turn(const cloud::Cloud& cloud, const std::filesystem::path& state_path,
                          DispatchWorkerState& state);
// The thread body: a turn at once, then one every 5 seconds; never returns.
[[noreturn]] void dispatch_worker_loop(cloud::Cloud cloud, std::filesystem::path state_path,
                                       AccountShops account_shops);

}  // namespace zarn::dispatch
