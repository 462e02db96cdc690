/*
 * Plays the window system with a map of window records, changed and read on the one thread that
 * runs the asio loop. Window operations set flags and add their name to the record; closing and
 * page-end events go to the App that `init` stored, so `init` comes before them. The test-side
 * calls post their work to that thread and block for the result, so they must come from another
 * thread and before `stop`. The exit code has its own mutex, because `run_loop` waits for it off
 * the main thread.
 */
#include "headless_shell.hpp"

#include <chrono>

#include "platform/dialog.hpp"
#include "shell/ipc.hpp"

namespace zarn::testing {

// The work guard keeps `io_.run()` from returning while the queue is empty. The thread starts
// before the members declared after `main_` are built, which holds because it touches them only in
// posted work.
HeadlessShell::HeadlessShell() : work_(asio::make_work_guard(io_)), main_([this] { io_.run(); }) {}

HeadlessShell::~HeadlessShell() { stop(); }

// After the first join the thread is no longer joinable, which makes the destructor's call a no-op
// when the owner has already stopped the loop. `io_.stop()` drops queued work, and the join waits
// for the handler in progress.
void HeadlessShell::stop() {
  if (!main_.joinable()) return;
  work_.reset();
  io_.stop();
  main_.join();
}

shell::Result<void, std::string> HeadlessShell::init(shell::App& app) {
  app_ = &app;
  return {};
}

// The loop already runs on its own thread, so this only posts `ready` and blocks the caller.
// Called on the main thread it would hold up the very work that could quit. The predicate also
// covers a quit that came before the wait.
int HeadlessShell::run_loop(std::function<void()> ready) {
  post_main(std::move(ready));
  std::unique_lock lock(quit_mutex_);
  quit_signal_.wait(lock, [this] { return quit_code_.has_value(); });
  return *quit_code_;
}

void HeadlessShell::post_main(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

// Only wakes `run_loop`; the asio loop goes on until `stop`. A later code replaces an earlier one.
void HeadlessShell::quit(int code) {
  std::lock_guard lock(quit_mutex_);
  quit_code_ = code;
  quit_signal_.notify_all();
}

std::optional<int> HeadlessShell::quit_code() {
  std::lock_guard lock(quit_mutex_);
  return quit_code_;
}

shell::Result<void, std::string> HeadlessShell::create_window(const shell::WindowSpec& wanted) {
  if (windows_.contains(wanted.label)) return std::unexpected("a window labelled " + wanted.label + " exists");
  WindowState state{.wanted = wanted, .url = {}, .visible = wanted.visible, .minimized = false, .maximized = false,
                    .focused = false, .pointer_inside = false, .loaded = false, .operations = {}};
  if (const auto* page = std::get_if<shell::AppPage>(&wanted.page))
    state.url = std::string(shell::app_origin) + page->path;
  else
    state.url = std::get<shell::SitePage>(wanted.page).url;
  // A window with `defer_load` counts as not loaded until `load` or `reload` is called for it.
  state.loaded = !wanted.defer_load;
  windows_.emplace(wanted.label, std::move(state));
  return {};
}

void HeadlessShell::load(std::string_view label) {
  if (auto it = windows_.find(label); it != windows_.end()) it->second.loaded = true;
}

namespace {
// The title comes from `wanted`, which is why `set_title` writes there.
shell::WindowInfo info_of(const std::string& label, const HeadlessShell::WindowState& state) {
  return shell::WindowInfo{
      .label = label,
      .kind = std::holds_alternative<shell::AppPage>(state.wanted.page) ? shell::WindowKind::AppPage
                                                                       : shell::WindowKind::Site,
      .url = state.url,
      .title = state.wanted.title,
      .visible = state.visible,
      .init_scripts = state.wanted.init_scripts};
}
}  // namespace

std::optional<shell::WindowInfo> HeadlessShell::find_window(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return info_of(it->first, it->second);
}

// The map is sorted, so windows come in label order, not in order of creation.
std::vector<shell::WindowInfo> HeadlessShell::list_windows() {
  std::vector<shell::WindowInfo> out;
  for (const auto& [label, state] : windows_) out.push_back(info_of(label, state));
  return out;
}

// An unknown label is ignored. The name is recorded before the body runs, so an operation without
// effect still shows: `focus` on a hidden window adds "focus" and leaves `focused` false. The
// recorded text is the method's name, which the test bridge matches on.
#define HEADLESS_OP(name, body)                                   \
  void HeadlessShell::name(std::string_view label) {              \
    auto it = windows_.find(label);                               \
    if (it == windows_.end()) return;                             \
    auto& w = it->second;                                         \
    w.operations.emplace_back(#name);                             \
    body;                                                         \
  }
// Hiding takes the focus away and showing doesn't give it back; that needs a `focus` after the
// `show`.
HEADLESS_OP(show, w.visible = true)
HEADLESS_OP(hide, w.visible = false; w.focused = false)
HEADLESS_OP(unminimize, w.minimized = false)
HEADLESS_OP(focus, if (w.visible) w.focused = true)
HEADLESS_OP(minimize, w.minimized = true)
HEADLESS_OP(toggle_maximize, w.maximized = !w.maximized)
HEADLESS_OP(double_click_maximize, w.maximized = !w.maximized)
HEADLESS_OP(begin_move_drag, (void)w)
HEADLESS_OP(reload, w.loaded = true)
#undef HEADLESS_OP

void HeadlessShell::request_close(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // Recorded first, since the record is gone afterwards unless a handler prevents the close.
  it->second.operations.emplace_back("request_close");
  raise_close(it->first);
}

// The event goes out by reference so that a handler can set `prevent`. If none does, `destroy`
// follows and raises `Destroyed` as a second event.
void HeadlessShell::raise_close(const std::string& label) {
  shell::WindowEvent event{.label = label, .kind = shell::WindowEventKind::CloseRequested, .prevent = false};
  shell::window_event(*app_, event);
  if (!event.prevent) destroy(label);
}

void HeadlessShell::destroy(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // Copied because the event needs the name after the erase, and `label` may itself view the key
  // being erased. The record goes first, so a lookup made while `Destroyed` is handled no longer
  // finds the window.
  std::string name = it->first;
  windows_.erase(it);
  shell::WindowEvent event{.label = name, .kind = shell::WindowEventKind::Destroyed, .prevent = false};
  shell::window_event(*app_, event);
}

void HeadlessShell::set_title(std::string_view label, std::string_view title) {
  if (auto it = windows_.find(label); it != windows_.end()) it->second.wanted.title = std::string(title);
}

bool HeadlessShell::is_focused(std::string_view label) {
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.focused;
}

bool HeadlessShell::pointer_inside(std::string_view label) {
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.pointer_inside;
}

bool HeadlessShell::is_visible(std::string_view label) {
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.visible;
}

bool HeadlessShell::is_minimized(std::string_view label) {
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.minimized;
}

shell::Result<void, std::string> HeadlessShell::set_tray(const shell::TraySpec& wanted) {
  tray_ = wanted;
  return {};
}

void HeadlessShell::set_tray_tooltip(std::string_view tooltip) {
  if (tray_) tray_->tooltip = std::string(tooltip);
}

void HeadlessShell::message_box(std::string_view title, std::string_view text, shell::MessageLevel level) {
  // The cast carries the bare number over, so the two level enums must keep the same values;
  // `choose` relies on this too.
  platform::dialog::message_box(title, text, static_cast<platform::dialog::Level>(level));
}

std::size_t HeadlessShell::choose(std::string_view title, std::string_view text, shell::MessageLevel level,
                                  std::span<const std::string_view> buttons) {
  return platform::dialog::choose(title, text, static_cast<platform::dialog::Level>(level), buttons);
}

// The caller is always an app page at /index.html, whether or not a window with that label exists.
// An empty `content_type` leaves the header out.
shell::IpcRequest HeadlessShell::page_request(std::string_view label, std::string path, std::string body,
                                              std::string content_type) const {
  shell::IpcRequest request{.method = "POST",
                            .path = std::move(path),
                            .origin = std::string(shell::app_origin),
                            .caller = shell::CallerView{.label = std::string(label),
                                                        .kind = shell::WindowKind::AppPage,
                                                        .url = std::string(shell::app_origin) + "/index.html"},
                            .headers = {},
                            .body = shell::Bytes(body.begin(), body.end())};
  if (!content_type.empty()) request.headers.emplace("content-type", std::move(content_type));
  return request;
}

shell::HttpReply HeadlessShell::call(shell::IpcRequest request) {
  // Shared because `std::function` needs a copyable callable, and because a reply after the
  // timeout must still find a live promise. The callback may run once only: a second `set_value`
  // throws.
  auto promise = std::make_shared<std::promise<shell::HttpReply>>();
  auto reply = promise->get_future();
  post_main([this, promise, request = std::move(request)]() mutable {
    shell::handle_ipc(*app_, std::move(request), [promise](shell::HttpReply r) { promise->set_value(std::move(r)); });
  });
  // A reply that never comes is a fault of its own; don't hang the suite on it.
  if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    return shell::HttpReply{.status = 0, .headers = {}, .body = "no reply"};
  return reply.get();
}

// Returns a copy taken on the main thread, so the test can read it while the window goes on
// changing.
std::optional<HeadlessShell::WindowState> HeadlessShell::window(std::string_view label) {
  return on_main([&]() -> std::optional<WindowState> {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
  });
}

void HeadlessShell::set_pointer(std::string_view label, bool focused, bool inside) {
  on_main([&] {
    if (auto it = windows_.find(label); it != windows_.end()) {
      it->second.focused = focused;
      it->second.pointer_inside = inside;
    }
  });
}

std::optional<shell::TraySpec> HeadlessShell::tray() {
  return on_main([&] { return tray_; });
}

void HeadlessShell::choose_tray_item(std::string_view id) {
  on_main([&] { shell::tray_item(*app_, id); });
}

void HeadlessShell::user_close(std::string_view label) {
  on_main([&] {
    // Unlike `request_close`, this adds nothing to `operations`, so a test can tell the user's
    // close from the program's.
    if (windows_.contains(label)) raise_close(std::string(label));
  });
}

// Raises the event and leaves the record as it was: `loaded` changes only if something then loads
// or reloads the window.
void HeadlessShell::end_page_process(std::string_view label, shell::PageEndReason reason) {
  on_main([&] {
    if (!windows_.contains(label)) return;
    shell::WindowEvent event{.label = std::string(label),
                             .kind = shell::WindowEventKind::PageProcessEnded,
                             .prevent = false,
                             .page_end = reason};
    shell::window_event(*app_, event);
  });
}

// The lock lets a test read the lists while another thread is still opening; the readers return
// copies for the same reason.
shell::Result<void, std::string> RecordingOpener::open(std::string_view target) {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(target);
  return {};
}

shell::Result<bool, std::string> RecordingOpener::reveal(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  revealed_.push_back(file.string());
  return true;
}

std::vector<std::string> RecordingOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<std::string> RecordingOpener::revealed() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}

}  // namespace zarn::testing
