// The update logic of the program. The facility's calls block (feed and
// package transfers), so they run as ungated jobs on the blocking pool and
// the command's task awaits them; only the idle body takes a slot of the
// local gate, after the download. Progress messages reach the page through
// the main thread in the order they were sent. The facility's own error
// texts stay inside: the page gets the fixed texts below.
#include "update/updater.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "blocking.hpp"
#include "desktop_core/dispatch.hpp"
#include "platform/process.hpp"
#include "shell/runtime.hpp"
#include "shopdesk/build_settings.hpp"

namespace zarn::app {

namespace {

namespace up = shell::self_update;


// Built anew for each check and again for the install, so no updater is kept between commands.
// Whatever the facility reports as the reason is dropped here and replaced with the fixed text.
UpdateResult<up::Updater> build_updater(const up::UpdaterConfig& config) {
  auto built = up::Updater::build(config);
  if (!built) return std::unexpected(std::string(update_config_unreadable_text));
  return std::move(*built);
}

}  // namespace

// `on_exit` is kept even when the context has no updater settings, because
// `running_program_target` reads it without looking at `config`. An empty `config` is what later
// turns a check into `UpdateNotConfigured`.
UpdateChannel update_channel_of(const ui_config::AppContext& context, std::function<void(int)> on_exit) {
  UpdateChannel channel{.config = std::nullopt, .on_exit = std::move(on_exit)};
  if (!context.updater) return channel;
  const auto& entry = *context.updater;
  // Only the first endpoint is used: a list of two yields the first, and an empty list yields an
  // empty string, since `front()` on an empty vector is undefined.
  channel.config = up::UpdaterConfig{
      .endpoint = entry.endpoints.empty() ? std::string() : entry.endpoints.front(),
      .pubkey = entry.pubkey,
      .require_signed_version = entry.require_signed_version,
      .current_version = context.version,
      .package_limit = shopdesk::build::update_package_limit,
  };
  return channel;
}

// A missing state or empty `config` is an answer and not an error, so callers can tell "no
// channel" from "the check failed".
asio::awaitable<UpdateResult<FetchedUpdate>> fetch_desktop_update(shell::App& app) {
  const auto* channel = app.state<UpdateChannel>();
  if (!channel || !channel->config) co_return FetchedUpdate(UpdateNotConfigured{});
  auto updater = build_updater(*channel->config);
  if (!updater) co_return std::unexpected(updater.error());
  using Checked = std::expected<std::optional<up::OfferedUpdate>, std::string>;
  // Jobs are named before the co_await: this compiler destroys a capturing
  // temporary of a co_await expression twice.
  auto checked = std::make_shared<std::optional<Checked>>();
  // The job writes into the shared slot and the coroutine reads it only after the await, so the
  // slot needs no lock. Shared ownership keeps it alive for both sides.
  auto check = [checked, updater = std::move(*updater)] { checked->emplace(updater.check()); };
  co_await run_ungated(app.runtime(), std::move(check));
  // The stars peel off one layer each: `*checked` is empty if the job left no result, `**checked`
  // holds an error if the feed request failed, `***checked` is empty if nothing is offered, and
  // `****checked` is the offer itself.
  if (!*checked || !**checked) co_return std::unexpected(std::string(update_check_failed_text));
  if (!***checked) co_return FetchedUpdate(NoUpdateOffered{});
  co_return FetchedUpdate(std::move(****checked));
}

asio::awaitable<UpdateResult<model::UpdateStatus>> check_for_desktop_update(shell::App& app) {
  auto fetched = co_await fetch_desktop_update(app);
  if (!fetched) co_return std::unexpected(fetched.error());
  if (std::holds_alternative<UpdateNotConfigured>(*fetched)) co_return model::update_status::Unconfigured{};
  if (std::holds_alternative<NoUpdateOffered>(*fetched)) co_return model::update_status::Current{};
  // `std::get` cannot throw here, because the other two alternatives have already returned.
  auto& offer = std::get<up::OfferedUpdate>(*fetched);
  std::optional<std::string> date;
  // The facility only offers RFC 3339 times, whose first ten characters
  // are the zero-padded date.
  if (offer.pub_date) date = offer.pub_date->substr(0, 10);
  co_return model::update_status::Available{.version = offer.version, .notes = offer.notes, .date = date};
}

// The task is detached and holds `app` by reference, so the app must outlive the runtime's work.
// The label is moved into the closure, which `co_spawn` keeps for as long as the coroutine runs.
void start_update_status_task(shell::App& app, std::string label, std::chrono::steady_clock::duration interval) {
  auto task = [&app, label = std::move(label), interval]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      // Armed only after the previous check has ended, so checks of this task do not overlap. With
      // an interval of 300 s and a check that takes 5 s, starts are 305 s apart.
      timer.expires_after(interval);
      co_await timer.async_wait(asio::use_awaitable);
      auto status = co_await check_for_desktop_update(app);
      // A failed check sends nothing and the loop goes on; `Unconfigured` and `Current` are sent
      // like `Available`.
      if (status) app.emit_to(label, std::string(update_status_event), model::to_json(*status));
    }
  };
  asio::co_spawn(app.runtime().executor(), std::move(task), asio::detached);
}

void emit_update_progress(shell::App& app, const shell::ChannelRef& channel, const model::UpdateProgress& progress) {
  // The message is serialised on the calling thread and the channel is copied, so neither
  // reference has to outlive this call.
  app.runtime().post_main(
      [&app, channel, message = model::to_json(progress)]() mutable { (void)app.ipc().send_channel(channel, message); });
}

UpdateResult<void> install_update_when_idle(const desktop_core::StateStore& store, std::mutex& dispatch_lock,
                                            const std::function<void()>& announce_installing,
                                            const std::function<UpdateResult<void>()>& install) {
  // The lock is held until `install` returns, so work that needs this mutex cannot start between
  // the pending check and the install. It is only tried, so a busy dispatcher yields a text at
  // once instead of a wait.
  std::unique_lock lock(dispatch_lock, std::try_to_lock);
  if (!lock.owns_lock()) return std::unexpected(std::string(update_dispatch_busy_text));
  auto pending = desktop_core::dispatch_work_pending(store);
  // An unreadable store counts as not idle: the install goes ahead only on a definite "nothing
  // pending".
  if (!pending) return std::unexpected(std::string(update_pending_unknown_text));
  if (*pending) return std::unexpected(std::string(update_work_pending_text));
  // Announced after the last refusal, so the page sees "installing" only when `install` is really
  // called; that call may still fail afterwards.
  announce_installing();
  if (auto installed = install(); !installed) return std::unexpected(std::string(update_install_failed_text));
  return {};
}

namespace {

// Carries the updater and offer used for the download on to the install, so both steps work with
// the same objects.
struct DownloadedUpdate {
  std::shared_ptr<const up::Updater> updater;
  std::shared_ptr<const up::OfferedUpdate> update;
  std::vector<std::uint8_t> package;
};

// Steps 1 to 4 of the install: the check again, the exact version, the
// download with its progress and the signature check.
asio::awaitable<UpdateResult<DownloadedUpdate>> download_offered_update(shell::App& app, std::string version,
                                                                        shell::ChannelRef progress) {
  auto fetched = co_await fetch_desktop_update(app);
  if (!fetched) co_return std::unexpected(fetched.error());
  if (std::holds_alternative<UpdateNotConfigured>(*fetched))
    co_return std::unexpected(std::string(update_unconfigured_text));
  // `get_if` gives null when nothing is offered, so a withdrawn offer gets the same text as a
  // changed one. If the page asked for 1.2.0 and the feed now offers 1.3.0, the install stops
  // here.
  auto* offer = std::get_if<up::OfferedUpdate>(&*fetched);
  if (!offer || offer->version != version) co_return std::unexpected(std::string(update_version_changed_text));
  // Set before the offer moves into a pointer to const, after which it can no longer be changed.
  offer->download_timeout = update_download_timeout;

  // The updater of the check went into its job, so a second one is built. Both dereferences hold
  // because a missing state or `config` has already returned as `UpdateNotConfigured`.
  auto updater = build_updater(*app.state<UpdateChannel>()->config);
  if (!updater) co_return std::unexpected(updater.error());
  auto shared = std::make_shared<const up::Updater>(std::move(*updater));
  auto update = std::make_shared<const up::OfferedUpdate>(std::move(*offer));

  using Downloaded = std::expected<std::vector<std::uint8_t>, std::string>;
  auto downloaded = std::make_shared<std::optional<Downloaded>>();
  auto download = [&app, shared, update, progress, downloaded] {
    std::uint64_t received = 0;
    ProgressThrottle throttle;
    const up::Updater::ChunkFn on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
      // Each chunk is counted, even when no message is due. With chunks of 1000 bytes at 0, 40 and
      // 110 ms, the messages say 1000 and then 3000.
      received += length;
      if (throttle.due(std::chrono::steady_clock::now()))
        emit_update_progress(app, progress, model::update_progress::Downloading{.downloaded = received, .total = total});
    };
    downloaded->emplace(shared->download(
        *update, on_chunk, [&] { emit_update_progress(app, progress, model::update_progress::Verifying{}); }));
  };
  co_await run_ungated(app.runtime(), std::move(download));
  // An empty slot, a failed transfer and a failed signature all give the page the same text.
  if (!*downloaded || !**downloaded) co_return std::unexpected(std::string(update_download_failed_text));
  co_return DownloadedUpdate{.updater = std::move(shared), .update = std::move(update), .package = std::move(***downloaded)};
}

}  // namespace

// `local` is a reference held across the whole download, so the caller must keep the gate alive
// until this coroutine ends.
asio::awaitable<UpdateResult<void>> install_offered_update(shell::App& app, std::string version,
                                                           shell::ChannelRef progress, desktop_core::StateStore store,
                                                           std::shared_ptr<std::mutex> dispatch_lock,
                                                           const BlockingGate& local, up::InstallTarget target) {
  auto downloaded = co_await download_offered_update(app, std::move(version), progress);
  if (!downloaded) co_return std::unexpected(downloaded.error());
  // The body owns the store, the mutex pointer and the package, since it runs on another thread.
  auto body = [&app, progress, store = std::move(store), dispatch_lock = std::move(dispatch_lock),
               downloaded = std::move(*downloaded), target = std::move(target)]() -> UpdateResult<void> {
    return install_update_when_idle(
        store, *dispatch_lock, [&] { emit_update_progress(app, progress, model::update_progress::Installing{}); },
        [&]() -> UpdateResult<void> {
          // The error returned here is replaced with the fixed install text by
          // `install_update_when_idle`.
          auto installed = downloaded.updater->install(*downloaded.update, downloaded.package, target);
          if (!installed) return std::unexpected(installed.error());
          return {};
        });
  };
  co_return co_await run_blocking(app.runtime(), local, std::move(body));
}

// If the running executable cannot be determined, the target carries an empty path. Without the
// managed state `on_exit` is empty and the exit line is skipped.
up::InstallTarget running_program_target(const shell::App& app) {
  const auto* channel = app.state<UpdateChannel>();
  auto executable = platform::current_exe();
  return up::InstallTarget{.executable = executable ? *executable : std::filesystem::path(),
                           .exit = [on_exit = channel ? channel->on_exit : nullptr](int code) {
                             if (on_exit) on_exit(code);
                             // `_Exit` runs no destructors or exit handlers and need not flush
                             // streams, so the exit line is written first and all C streams are
                             // flushed before the process ends.
                             std::fflush(nullptr);
                             std::_Exit(code);
                           }};
}

}  // namespace zarn::app
