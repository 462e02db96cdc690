// Start-up of the desktop program. `run` builds the configuration on its
// own thread, starts the toolkit, hands a second start over to the running
// instance, installs the handlers and runs the loop; the loop's ready call
// creates the main window, runs `setup_app` in its fixed order and only then
// loads the page, so no command can arrive before every managed state
// exists. The process ends with _Exit after the exit line: the dispatch
// worker and pool threads may be mid-operation, and static destructors
// racing them would crash.
#include "lib.hpp"
#include "package/extension_package.hpp"

#include <cstdio>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "blocking.hpp"
#include "cloud/cloud.hpp"
#include "cloud/device_link.hpp"
#include "cloud/portal.hpp"
#include "commands/command.hpp"
#include "desktop_core/dispatch.hpp"
#include "desktop_core/plugin_query.hpp"
#include "desktop_core/state.hpp"
#include "desktop_core/try.hpp"
#include "dispatch/pass.hpp"
#include "platform/file.hpp"
#include "platform/instance.hpp"
#include "platform/path_text.hpp"
#include "platform/thread.hpp"
#include "shopdesk/build_settings.hpp"
#include "shell/ipc.hpp"
#include "shell/plugins/plugins.hpp"
#include "states.hpp"
#include "diagnostics/task_diagnostics.hpp"
#include "update/updater.hpp"

namespace zarn::app {

namespace {

// Stack for the one thread that builds the configuration in `run`. The failure text there spells
// out "8MiB", so the two change together.
constexpr std::size_t configuration_stack_bytes = 8 * 1024 * 1024;
// Written and read by this program: configure_app gives it to the autostart entry as its argument,
// and launched_with_tray_flag looks for it, so a start made by that entry keeps the window hidden.
constexpr std::string_view tray_flag = "--tray";
constexpr std::string_view uat_suffix = ".wechat.uat";

using SetupResult = shell::Result<void, std::string>;

// std::_Exit does not flush the C streams, so both are flushed here first; without that, buffered
// text such as the line from fail_start could be lost.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// The ready call in `run` returns nothing, so a set-up error cannot travel back through the loop.
// It is printed and ends the process here with code 101.
[[noreturn]] void fail_start(std::string_view text) {
  std::fputs(fmt::format("{}{}\n", setup_failed_prefix, text).c_str(), stderr);
  end_process(101);
}

// The thread owns its cloud handle and path by value, because it is detached and outlives the
// caller's locals. Nobody joins it. If the system cannot create the thread, std::thread throws,
// which setup_app turns into an error text.
void start_dispatch_worker(cloud::Cloud cloud, std::filesystem::path state_path) {
  std::thread(dispatch::dispatch_worker_loop, std::move(cloud), std::move(state_path),
              dispatch::AccountShops(cloud::fetch_account_shops))
      .detach();
}

// Fails when another client holds the machine-wide guard. Only that case shows a box, since the
// user can act on it; other acquire errors go back as plain text. Either way the returned error
// makes fail_start end the process.
SetupResult take_global_guard(shell::App& app, const SetupOptions& options) {
  auto guard = platform::instance::GlobalGuard::acquire(options.guard_name);
  if (!guard) {
    if (guard.error().kind == platform::IoKind::AlreadyExists) {
      app.backend().message_box(guard_caption, guard_message, shell::MessageLevel::Info);
      return std::unexpected(std::string(already_running_text));
    }
    return std::unexpected(guard.error().message);
  }
  // The guard moves from this frame into the application's managed state, so the claim lasts
  // beyond set-up. `run` never destroys the application, so it is held until the process ends.
  app.manage(SingleInstanceMutex{std::make_shared<platform::instance::GlobalGuard>(std::move(*guard))});
  return {};
}

// Gives the window title and the tray tooltip the same text, version and UAT mark included. The
// item ids "show" and "quit" are the strings on_tray_menu_event compares with, so a renamed id
// must change in both places.
SetupResult build_tray(shell::App& app, const ui_config::AppContext& context) {
  const std::string title = title_text(context.version, context.identifier);
  auto& backend = app.backend();
  if (backend.find_window(main_label)) backend.set_title(main_label, title);
  return backend.set_tray(shell::TraySpec{
      .tooltip = title,
      .icon_png = context.icon_png,
      .items = {shell::TrayItem{.id = "show", .text = "打开窗口"}, shell::TrayItem{.id = "quit", .text = "退出"}}});
}

}  // namespace

// Matches a whole argument anywhere in the list: "--tray" counts, "--tray=1" does not. An empty
// list gives false.
bool launched_with_tray_flag(std::span<const std::string> args) {
  for (const auto& arg : args)
    if (arg == tray_flag) return true;
  return false;
}

// A bare file name such as "state.db" has no parent and is an error, rather than an empty path
// that would later resolve against the working directory. "/d/state.db" gives "/d".
shell::Result<std::filesystem::path, std::string> data_directory_of_state_file(const std::filesystem::path& state) {
  if (!state.has_parent_path()) return std::unexpected(std::string("state file has no parent directory"));
  return state.parent_path();
}

// With version 1.4.0 the title ends in "v1.4.0"; an identifier ending in ".wechat.uat" makes that
// "v1.4.0 · UAT". Only the end of the identifier is compared.
std::string title_text(std::string_view version, std::string_view identifier) {
  std::string title = fmt::format("Valtmoren跨境工具箱桌面端 · v{}", version);
  if (identifier.ends_with(uat_suffix)) title += " · UAT";
  return title;
}

// The main window may call every command the router knows. Any other window needs its label and
// the command allowed together by toolbox_window_allows; otherwise the answer is false and the
// router is not reached.
bool invoke_gate(shell::Call& call, shell::App& app) {
  if (call.label != main_label && !cloud::toolbox_window_allows(call.label, call.command)) return false;
  return commands::invoke_handler(call, app);
}

// Shared by the tray's items and a second start. It does nothing when the main window does not
// exist. Restoring comes before showing and focusing, so that a minimized window is usable when it
// gets the focus.
void show_main_window(shell::App& app) {
  auto& backend = app.backend();
  if (!backend.find_window(main_label)) return;
  backend.unminimize(main_label);
  backend.show(main_label);
  backend.focus(main_label);
}

void on_main_window_event(shell::App& app, shell::WindowEvent& event) {
  if (event.label != main_label) return;
  switch (event.kind) {
    case shell::WindowEventKind::CloseRequested:
      // Closing only hides: the close is refused first, then the window is hidden, and the program
      // lives on in the tray. The real exit is the tray's quit item.
      event.prevent = true;
      app.backend().hide(main_label);
      // Asked after the hide, so the log tells a window that really went away from one that stayed
      // on screen.
      if (app.backend().is_visible(main_label))
        log_event(task_target, LogLevel::Warn, fmt::format("event=desktop_window_hide_failed pid={}", process_id()));
      else
        log_event(task_target, LogLevel::Info,
                  fmt::format("event=desktop_window_hidden pid={} reason=close_to_tray", process_id()));
      break;
    case shell::WindowEventKind::Destroyed:
      log_event(task_target, LogLevel::Info, fmt::format("event=desktop_window_destroyed pid={}", process_id()));
      break;
    case shell::WindowEventKind::PageProcessEnded:
      break;  // every window's, on_page_process_ended
  }
}

namespace {

std::string_view page_end_name(shell::PageEndReason reason) {
  switch (reason) {
    case shell::PageEndReason::Crashed:
      return "crashed";
    case shell::PageEndReason::MemoryLimit:
      return "memory_limit";
    case shell::PageEndReason::Terminated:
      return "terminated";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // still warn when a new reason is added without a name.
  return "crashed";
}

}  // namespace

// The comparison is strict: 59 seconds after the last reload is a relapse, exactly 60 is not. A
// window with no recorded reload never relapses, so its first failure is reloaded without asking.
bool PageReloads::relapse(std::string_view label, std::chrono::steady_clock::time_point now) const {
  const auto last = at.find(label);
  return last != at.end() && now - last->second < page_relapse_window;
}

void on_page_process_ended(shell::App& app, PageReloads& reloads, const shell::WindowEvent& event) {
  // Decided now and copied into the posted call, so time spent waiting in the main queue cannot
  // turn a relapse into a first failure, and the log line agrees with what follows.
  const bool relapse = reloads.relapse(event.label, std::chrono::steady_clock::now());
  log_event(task_target, LogLevel::Warn,
            fmt::format("event=desktop_webview_process_ended pid={} window={} reason={} next={}", process_id(),
                        event.label, page_end_name(event.page_end), relapse ? "ask" : "reload"));
  // Not inside the engine's signal: the box runs a loop of its own.
  app.backend().post_main([&app, &reloads, label = event.label, relapse] {
    if (relapse) {
      // The harmless answer last: the box's default and its cancel.
      const std::string_view buttons[] = {page_failed_quit, page_failed_reload};
      // The answer is an index into `buttons`, so 0 is quit and everything else falls through to
      // the reload. Reordering the array would swap the meanings.
      if (app.backend().choose(guard_caption, page_failed_text, shell::MessageLevel::Warning, buttons) == 0) {
        log_event(task_target, LogLevel::Info,
                  fmt::format("event=desktop_exit_requested pid={} reason=webview_failed", process_id()));
        app.exit(0);
        return;
      }
      log_event(task_target, LogLevel::Info,
                fmt::format("event=desktop_webview_choice pid={} window={} choice=reload", process_id(), label));
    }
    // The time is taken after the box is answered, so the 60 seconds run from the reload and not
    // from the failure. If the process ends at 40 s, the user answers at 300 s and it ends again
    // at 350 s, that is 50 s after the reload and the box appears again.
    reloads.at.insert_or_assign(label, std::chrono::steady_clock::now());
    app.backend().reload(label);
  });
}

// A second start that carries the tray flag leaves the running window as it is, hidden or not; a
// start without it brings the window forward.
void on_second_instance(shell::App& app, std::span<const std::string> args) {
  if (!launched_with_tray_flag(args)) show_main_window(app);
}

void on_tray_menu_event(shell::App& app, std::string_view id) {
  if constexpr (shopdesk::build::test_seams) {
    // A tray seam line "page-command <name> <JSON arguments>" calls that
    // command as the main window's page would, through the whole router;
    // the reply goes to standard error. It lets a test of the real program
    // in its real window run a command whose page road needs clicks (the
    // update's install) without knowing where the page draws its buttons.
    // It stands inside this branch, not in a function of its own: a
    // release build, optimised or not, holds none of it.
    const std::string_view seam = shopdesk::build::seam::page_command;
    // The prefix must be followed by a space, so a longer id that merely begins with the same text
    // falls through to the ordinary items below.
    if (id.starts_with(seam) && id.size() > seam.size() && id[seam.size()] == ' ') {
      const auto line = id.substr(seam.size() + 1);
      const auto space = line.find(' ');
      const auto name = line.substr(0, space);
      // The name ends at the first space and the rest is the body, spaces included: "foo {"a": 1}"
      // calls foo with {"a": 1}. A line of just "foo" has no space, so the whole of it is the name
      // and the body becomes an empty object.
      const auto body = space == std::string_view::npos ? std::string_view("{}") : line.substr(space + 1);
      shell::handle_ipc(
          app,
          shell::IpcRequest{.method = "POST",
                            .path = "cmd/" + std::string(name),
                            .origin = std::string(shell::app_origin),
                            .caller = shell::CallerView{.label = std::string(main_label),
                                                        .kind = shell::WindowKind::AppPage,
                                                        .url = std::string(shell::app_origin) + "/index.html"},
                            .headers = {{"content-type", "application/json"}},
                            .body = shell::Bytes(body.begin(), body.end())},
          [command = std::string(name)](shell::HttpReply reply) {
            std::fputs(fmt::format("page-command {}: {} {}\n", command, reply.status, reply.body).c_str(), stderr);
          });
      return;
    }
  }
  if (id == "show") {
    log_event(user_actions_target, LogLevel::Info, "event=user_action source=tray action=tray.show");
    show_main_window(app);
  } else if (id == "quit") {
    log_event(user_actions_target, LogLevel::Info, "event=user_action source=tray action=tray.quit");
    log_event(task_target, LogLevel::Info,
              fmt::format("event=desktop_exit_requested pid={} reason=tray_menu", process_id()));
    app.exit(0);
  } else if (id == "diagnostics") {
    log_event(user_actions_target, LogLevel::Info, "event=user_action source=tray action=tray.diagnostics");
    // The window comes forward before the event is sent, so that what the page shows in response
    // is visible.
    show_main_window(app);
    app.emit_to(std::string(main_label), "desktop-diagnostics", nullptr);
  }
}

// The parameter is unused and the code is not logged; the signature lets setup_app pass this
// function to update_channel_of, while `run` calls it directly.
void on_exit(int) { log_event(task_target, LogLevel::Info, fmt::format("event=desktop_exited pid={}", process_id())); }

// The handlers installed here keep a plain reference to `app`, so the application must outlive
// them. It must run before backend.init.
void configure_app(shell::App& app, const ui_config::AppContext& context) {
  auto& config = app.config();
  config.version = context.version;
  config.identifier = context.identifier;
  config.csp = context.csp;
  config.icon_png = context.icon_png;
  config.builtin_permissions = context.builtin_permissions;
  app.set_opener(std::make_shared<shell::SystemOpener>());
  app.set_autostart(std::make_shared<shell::Autostart>(context.identifier, context.product_name,
                                                       std::vector<std::string>{std::string(tray_flag)}));
  auto& handlers = app.handlers();
  handlers.invoke = [&app](shell::Call& call) { return invoke_gate(call, app); };
  // Main thread only, like every window event.
  auto reloads = std::make_shared<PageReloads>();
  // The handler shares ownership of the reload times. on_page_process_ended posts a call holding
  // only a reference to them, which stays valid as long as this handler is installed.
  handlers.window_event = [&app, reloads](shell::WindowEvent& event) {
    if (event.kind == shell::WindowEventKind::PageProcessEnded) {
      on_page_process_ended(app, *reloads, event);
      return;
    }
    // Forgets the window's last reload, so a new window under the same label is not taken for a
    // relapse. The event still goes on to be logged if it is the main window's.
    if (event.kind == shell::WindowEventKind::Destroyed) reloads->at.erase(event.label);
    on_main_window_event(app, event);
  };
  handlers.tray_item = [&app](std::string_view id) { on_tray_menu_event(app, id); };
}

// Hidden and with its load deferred, the window exists for set-up to title while its page cannot
// yet send commands; finish_start does the loading and showing. A page named "index.html" becomes
// the path "/index.html".
shell::Result<void, std::string> create_main_window(shell::App& app, const ui_config::AppContext& context) {
  const auto& entry = context.main_window;
  return app.backend().create_window(shell::WindowSpec{.label = entry.label,
                                                       .title = entry.title,
                                                       .width = entry.width,
                                                       .height = entry.height,
                                                       .min_width = entry.min_width,
                                                       .min_height = entry.min_height,
                                                       .decorated = entry.decorated,
                                                       .centred = entry.centred,
                                                       .visible = false,
                                                       .icon_png = app.config().icon_png,
                                                       .defer_load = true,
                                                       .page = shell::AppPage{"/" + entry.page},
                                                       .init_scripts = {},
                                                       .allow_navigation = {},
                                                       .on_new_window = {}});
}

namespace {

// The period of the background update check. Test builds may shorten it
// (SHOPDESK_TEST_UPDATE_CHECK_MS) so that a page test sees the pushed status.
std::chrono::steady_clock::duration update_status_interval() {
  if constexpr (shopdesk::build::test_seams) {
    if (const char* text = std::getenv(shopdesk::build::seam::update_check_ms); text && *text) {
      unsigned milliseconds = 0;
      const auto* end = text + std::char_traits<char>::length(text);
      // The whole text must be a positive number that fits: "250" gives 250 ms, while "250ms",
      // "0", "-5" and an overflowing value fall back to the normal interval.
      if (auto [at, error] = std::from_chars(text, end, milliseconds); error == std::errc{} && at == end && milliseconds > 0)
        return std::chrono::milliseconds(milliseconds);
    }
  }
  return update_check_interval;
}

}  // namespace

shell::Result<void, std::string> setup_app(shell::App& app, const ui_config::AppContext& context,
                                           const SetupOptions& options) {
  // First of all steps, so a second client stops here before it opens the state database or
  // cancels tasks in it.
  ZARN_TRY_VOID(take_global_guard(app, options));
  app.manage(update_channel_of(context, on_exit));
  if (context.updater) start_update_status_task(app, std::string(main_label), update_status_interval());
  auto path = shell::map_error(desktop_core::state_database_path(), desktop_core::message_text);
  if (!path) return std::unexpected(path.error());
  auto store = shell::map_error(desktop_core::open_state_database(*path), desktop_core::message_text);
  if (!store) return std::unexpected(store.error());
  auto lock = shell::map_error(desktop_core::acquire_desktop_lock(store->path), desktop_core::message_text);
  if (!lock) return std::unexpected(lock.error());
  const auto state_path = store->path;

  if (!state_path.has_parent_path()) return std::unexpected(std::string("缺少本机数据目录"));
  const auto data = state_path.parent_path();
  for (const char* folder : {"webview/data", "webview/cache"})
    if (auto made = platform::create_private_dirs(data / folder); !made) return std::unexpected(made.error().message);
  app.manage(extension_package_paths(data));

  init_task_logging(app, state_path, context.version);

  ZARN_TRY(directory, data_directory_of_state_file(state_path));
  app.manage(DesktopDataDirectory{directory});
  // Must come before start_dispatch_worker: tasks left from the last run are cancelled while no
  // worker can be picking them up.
  if (auto cancelled = desktop_core::cancel_dispatch_tasks_at_start(*store); !cancelled)
    return std::unexpected(desktop_core::message_text(cancelled.error()));
  if (auto cleared = desktop_core::clear_plugin_queries(*store); !cleared)
    return std::unexpected(desktop_core::message_text(cleared.error()));
  app.manage(DesktopLockState{std::make_shared<desktop_core::DesktopLock>(std::move(*lock))});
  app.manage(StateStore{state_path});
  app.manage(new_blocking_gate(local_gate_limit));

  auto cloud = cloud::new_cloud(state_path);
  try {
    // The worker gets a clone because the original moves into the managed state just below. Only
    // the thread's creation is guarded here; an exception inside the running worker would not
    // arrive in this catch.
    start_dispatch_worker(cloud::clone_cloud_state(cloud), state_path);
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("failed to start the dispatch worker: {}", error.what()));
  }
  app.manage(std::move(cloud));
  auto profiles = browser_profiles_state(data);
  ZARN_TRY_VOID(init_browser_profiles(profiles));
  app.manage(std::move(profiles));

  ZARN_TRY_VOID(build_tray(app, context));
  if (launched_with_tray_flag(options.args) && app.backend().find_window(main_label))
    app.backend().hide(main_label);
  // Stays after the last manage call above; a new managed state belongs before this line.
  app.freeze_states();
  return {};
}

// The page is loaded in a tray start too, so it is ready when the tray item shows the window; only
// showing and focusing are skipped.
void finish_start(shell::App& app, const SetupOptions& options) {
  auto& backend = app.backend();
  backend.load(main_label);
  if (!launched_with_tray_flag(options.args)) {
    backend.show(main_label);
    backend.focus(main_label);
  }
}

shell::Result<int, std::string> run(shell::ShellBackend& backend, std::vector<std::string> args) {
  std::optional<ui_config::AppContext> context;
  std::string panic;
  // Exceptions are caught inside the thread's function and carried out through `panic`, as they
  // could not cross into this frame. An empty `context` afterwards is the sign that building
  // failed.
  auto built = platform::run_on_thread_with_stack(configuration_stack_bytes, [&] {
    try {
      context = ui_config::build_app_context(shell::embedded_assets());
    } catch (const std::exception& error) {
      panic = error.what();
    } catch (...) {
      panic = "unknown error";
    }
  });
  if (!built) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    end_process(101);
  }
  if (!context) {
    std::fputs(fmt::format("generated context panicked during creation: {}\n", panic).c_str(), stderr);
    end_process(101);
  }

  // Built and leaked on purpose: the process ends with _Exit, never by
  // unwinding this frame, and threads keep using the handle to the end.
  auto& app = *new shell::App(backend);
  // Before the toolkit starts: it names the program's windows after the
  // identifier.
  configure_app(app, *context);
  if (auto started = backend.init(app); !started) return std::unexpected(started.error());

  std::error_code cwd_error;
  // The error_code form does not throw: when the working directory is gone the path is empty and
  // the start goes on.
  auto cwd = std::filesystem::current_path(cwd_error);
  // Comes before the machine-wide guard. A second start with the same identifier is handed over
  // here quietly, while a client with another identifier passes this point and meets the guard's
  // message box in setup_app.
  auto hand_over = platform::instance::hand_over_or_listen(
      context->identifier, platform::instance::SecondStart{.args = args, .cwd = platform::path_to_utf8(cwd)},
      [&app](platform::instance::SecondStart start) {
        // The window calls belong on the main thread, so the callback only posts them there and
        // moves the received start into the posted call.
        app.backend().post_main([&app, start = std::move(start)] { on_second_instance(app, start.args); });
      });
  if (!hand_over) return std::unexpected(hand_over.error().debug());
  if (!hand_over->listener) return 0;
  // Static so that it listens for the rest of the process; std::_Exit runs no static destructors,
  // so it is never torn down while a start is arriving.
  static std::unique_ptr<platform::instance::Listener> listener = std::move(hand_over->listener);

  const SetupOptions options{.args = args, .guard_name = std::string(global_guard_name)};
  // The three steps depend on their order: set-up titles a window that must already exist, and the
  // page may load only once set-up has succeeded.
  const int code = backend.run_loop([&app, &context, &options] {
    if (auto made = create_main_window(app, *context); !made) fail_start(made.error());
    if (auto set_up = setup_app(app, *context, options); !set_up) fail_start(set_up.error());
    finish_start(app, options);
  });
  on_exit(code);
  end_process(code);
}

}  // namespace zarn::app
