// The application handle's events and exit, and the entries the backend calls back through.
#include "shell/shell.hpp"

#include "shell/ipc.hpp"
#include "shell/runtime.hpp"

namespace zarn::shell {

// The hub receives the App while it is still being built; ipc_ is declared last, so the other
// members already exist by then.
App::App(ShellBackend& backend)
    : backend_(backend), runtime_(std::make_unique<Runtime>(backend)), ipc_(std::make_unique<IpcHub>(*this)) {}

// Defined here because the header only forward-declares Runtime and IpcHub, which unique_ptr must
// know in full to delete.
App::~App() = default;

void App::emit_to(std::string label, std::string event, Json payload,
                  std::function<void(Result<void, std::string>)> done) {
  // The task owns its texts and payload but only points to the App, which must still exist when it
  // runs.
  backend_.post_main([this, label = std::move(label), event = std::move(event), payload = std::move(payload),
                      done = std::move(done)]() mutable {
    auto result = ipc_->emit(label, event, std::move(payload));
    if (done) done(std::move(result));
  });
}

void App::exit(int code) {
  backend_.post_main([this, code] { backend_.quit(code); });
}

void handle_ipc(App& app, IpcRequest request, ReplySink reply) { app.ipc().handle(std::move(request), std::move(reply)); }

void page_committed(App& app, std::string_view label) { app.ipc().page_committed(label); }

// The event goes by reference so that a handler's `prevent` gets back to the backend.
void window_event(App& app, WindowEvent& event) {
  if (app.handlers().window_event) app.handlers().window_event(event);
}

void tray_item(App& app, std::string_view id) {
  if (app.handlers().tray_item) app.handlers().tray_item(id);
}

}  // namespace zarn::shell
