#include <fmt/format.h>

#include "blocking.hpp"
#include "commands/families.hpp"
#include "task_diagnostics.hpp"

namespace zarn::commands {

asio::awaitable<Outcome> record_user_action(AppRef app, Arg<std::string> action) {
  if (app::is_user_action(action.value)) {
    co_await app::run_ungated(app.app.runtime(), [line = fmt::format("event=user_action source=webview action={}",
                                                                     action.value)] {
      app::log_event(app::user_actions_target, app::LogLevel::Info, line);
    });
  }
  co_return Json(nullptr);
}

}  // namespace zarn::commands
