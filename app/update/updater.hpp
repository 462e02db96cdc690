// The program's update logic around the self-update facility: the check
// behind `check_desktop_update` and the 300-second status task, the idle
// body of `install_desktop_update`, and its progress messages. Nothing here
// is stored; a downloaded package lives in memory until it is installed.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "app_context.hpp"
#include "blocking.hpp"
#include "desktop_core/state.hpp"
#include "model/extension_records.hpp"
#include "shell/ipc.hpp"
#include "shell/self_update/self_update.hpp"
#include "shell/shell.hpp"

namespace zarn::app {

inline constexpr std::chrono::seconds update_check_interval{300};
inline constexpr std::chrono::seconds update_download_timeout{300};
inline constexpr std::chrono::milliseconds update_progress_interval{100};
inline constexpr std::string_view update_status_event = "desktop-update-status";

inline constexpr std::string_view update_unconfigured_text = "当前安装包尚未配置更新渠道。";
inline constexpr std::string_view update_config_unreadable_text = "无法读取客户端更新配置。";
inline constexpr std::string_view update_check_failed_text = "检查更新失败，请稍后重试。";
inline constexpr std::string_view update_version_changed_text = "可用版本已变化，请重新检查更新。";
inline constexpr std::string_view update_download_failed_text = "下载或验签失败，请稍后重试。";
inline constexpr std::string_view update_dispatch_busy_text = "正在检查定时任务，请稍后重试安装。";
inline constexpr std::string_view update_pending_unknown_text = "无法确认任务状态，请稍后重试安装。";
inline constexpr std::string_view update_work_pending_text = "本机有任务在执行或等待回执，请稍后重试安装。";
inline constexpr std::string_view update_install_failed_text = "无法启动更新安装，请稍后重试。";

template <class T>
using UpdateResult = shell::Result<T, std::string>;

// Managed state: the facility's settings when the build has an update
// channel, none otherwise, and the start-up's exit line, which an install
// writes before it ends the process.
struct UpdateChannel {
  std::optional<shell::self_update::UpdaterConfig> config;
  std::function<void(int)> on_exit;
};
UpdateChannel update_channel_of(const ui_config::AppContext& context, std::function<void(int)> on_exit);

struct UpdateNotConfigured {};
struct NoUpdateOffered {};
using FetchedUpdate = std::variant<UpdateNotConfigured, NoUpdateOffered, shell::self_update::OfferedUpdate>;

// The first step of the check and of the install (one feed request).
asio::awaitable<UpdateResult<FetchedUpdate>> fetch_desktop_update(shell::App& app);
asio::awaitable<UpdateResult<model::UpdateStatus>> check_for_desktop_update(shell::App& app);
// From `interval` after the call, forever: a check, and on success its
// status as the event to the window `label`.
void start_update_status_task(shell::App& app, std::string label,
                              std::chrono::steady_clock::duration interval = update_check_interval);

// At most one "downloading" message per interval, the first always; a
// clock that went back counts as no time passed.
class ProgressThrottle {
 public:
  bool due(std::chrono::steady_clock::time_point now) {
    if (last_ && (now < *last_ || now - *last_ < update_progress_interval)) return false;
    last_ = now;
    return true;
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// Any thread: one message on the page's channel; a failed send is ignored.
void emit_update_progress(shell::App& app, const shell::ChannelRef& channel, const model::UpdateProgress& progress);

// The blocking body: under the dispatch try-lock, only while no dispatched
// work is open or unreported, announce and run `install`.
UpdateResult<void> install_update_when_idle(const desktop_core::StateStore& store, std::mutex& dispatch_lock,
                                            const std::function<void()>& announce_installing,
                                            const std::function<UpdateResult<void>()>& install);

// Where the running program lives; the process ends with the update
// channel's exit line.
shell::self_update::InstallTarget running_program_target(const shell::App& app);

}  // namespace zarn::app

namespace zarn::app {

// The install flow of the command: the check again, the exact version, the
// download with progress, then the idle body in a slot of `local`.
asio::awaitable<UpdateResult<void>> install_offered_update(shell::App& app, std::string version,
                                                           shell::ChannelRef progress,
                                                           desktop_core::StateStore store,
                                                           std::shared_ptr<std::mutex> dispatch_lock,
                                                           const BlockingGate& local,
                                                           shell::self_update::InstallTarget target);

}  // namespace zarn::app
