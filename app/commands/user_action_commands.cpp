// Command body of the user-action log line the page writes.
#include <fmt/format.h>

#include "blocking.hpp"
#include "commands/families.hpp"
#include "diagnostics/task_diagnostics.hpp"

namespace zarn::commands {

asio::awaitable<Outcome> record_user_action(AppRef app, Arg<std::string> action) {
  if (app::is_user_action(action.value)) {
    // Bodies are named before the co_await: this compiler destroys a
    // capturing temporary of a co_await expression twice.
    auto write = [line = fmt::format("event=user_action source=webview action={}", action.value)] {
      app::log_event(app::user_actions_target, app::LogLevel::Info, line);
    };
    co_await app::run_ungated(app.app.runtime(), std::move(write));
  }
  co_return Json(nullptr);
}

}  // namespace zarn::commands
