// The account session commands: sign-in, sign-out, the login check, the
// restore at UI start and the account actions. Bodies run on the blocking
// pool in a slot of the session gate (the captcha pair: the read gate); the
// log lines and the closing of toolbox windows follow in the command's own
// task once the body is done.
#include <functional>

#include <fmt/format.h>

#include "cloud/account_actions.hpp"
#include "cloud/cloud_log.hpp"
#include "cloud/login.hpp"
#include "cloud/toolbox_windows.hpp"
#include "commands/families.hpp"
#include "desktop_core/try.hpp"

namespace zarn::commands {

namespace {

using app::LogLevel;

// The action name is not checked against the listed names here, unlike in `record_user_action`, so
// a caller must pass one that is on the list.
void user_action_result(std::string_view action, bool succeeded) {
  cloud::cloud_log(app::user_actions_target, succeeded ? LogLevel::Info : LogLevel::Warn,
                   fmt::format("event=user_action_result action={} outcome={}", action,
                               succeeded ? "succeeded" : "failed"));
}

// The closing is handed to the main thread and awaited, so a command that calls this sends its
// answer after the windows were dealt with.
asio::awaitable<void> close_toolbox_windows(shell::App& app) {
  // Named before the co_await, as this compiler mishandles capturing
  // temporaries inside one.
  std::function<void()> close = [&app] { cloud::close_toolbox_windows(app); };
  co_await app.runtime().on_main(std::move(close));
}

}  // namespace

// `password` and `sms_code` may each be left out and then take a fixed default, so
// `login_with_phone` gets plain strings and cannot see which one the page sent.
asio::awaitable<Outcome> desktop_login(AppRef app, State<Cloud> cloud, Arg<std::string> environment,
                                       Arg<std::string> phone, Opt<std::string> password, Opt<std::string> sms_code) {
  auto body = [cloud = cloud::clone_cloud_state(cloud.value), environment = std::move(environment.value),
               phone = std::move(phone.value), password = std::move(password.value).value_or(""),
               sms_code = std::move(sms_code.value).value_or("")]() -> Outcome {
    ZARN_TRY(summary, cloud::login_with_phone(cloud, environment, phone, password, sms_code));
    return model::to_json(summary);
  };
  // Kept in a local instead of being returned at once, so that the log line can tell a failed
  // sign-in from a good one before the answer goes out.
  Outcome outcome = co_await app::run_blocking(app.app.runtime(), cloud.value.session_gate, std::move(body));
  user_action_result("account.submit", outcome.has_value());
  co_return outcome;
}

// Log line and window closing hang on success: a logout that fails returns its error, writes no
// result line and leaves the toolbox windows open.
asio::awaitable<Outcome> desktop_logout(AppRef app, State<Cloud> cloud) {
  auto body = [cloud = cloud::clone_cloud_state(cloud.value)]() -> Outcome {
    ZARN_TRY_VOID(
        cloud::end_desktop_session(cloud, std::nullopt, std::nullopt, cloud::SavedLoginHandling::Delete));
    return Json(nullptr);
  };
  Outcome outcome = co_await app::run_blocking(app.app.runtime(), cloud.value.session_gate, std::move(body));
  if (outcome) {
    user_action_result("account.logout", true);
    co_await close_toolbox_windows(app.app);
  }
  co_return outcome;
}

// The body runs on the pool and cannot close windows there, so it gives back a pair: the answer
// for the page and whether the windows must go. The second half is used up here and the page sees
// only the first.
asio::awaitable<Outcome> desktop_login_status(AppRef app, State<Cloud> cloud) {
  using Checked = shell::Result<std::pair<Json, bool>, std::string>;
  auto body = [cloud = cloud::clone_cloud_state(cloud.value)]() -> Checked {
    ZARN_TRY(kept, cloud::check_login_session(cloud));
    // Read after the check, so that it shows the login as the check left it.
    ZARN_TRY(current, cloud::current_login(cloud));
    // Windows close when there is no login, or one for the device only; a login with `device_only`
    // false keeps them open. The null test must stand first, as the right side reads through
    // `current`.
    const bool close = !current || current->device_only;
    return std::make_pair(model::to_json(kept), close);
  };
  Checked checked = co_await app::run_blocking(app.app.runtime(), cloud.value.session_gate, std::move(body));
  if (!checked) co_return std::unexpected(std::move(checked).error());
  if (checked->second) co_await close_toolbox_windows(app.app);
  co_return std::move(checked->first);
}

asio::awaitable<Outcome> desktop_current_login(AppRef app, State<Cloud> cloud) {
  auto body = [cloud = cloud::clone_cloud_state(cloud.value)]() -> Outcome {
    ZARN_TRY(restored, cloud::restore_saved_login(cloud));
    return model::to_json(restored);
  };
  Outcome outcome = co_await app::run_blocking(app.app.runtime(), cloud.value.session_gate, std::move(body));
  // The error test must come first, since `outcome->` may not be used on an error. A null answer
  // is a success that found no session to restore, and the page gets that null.
  const std::string_view read = !outcome ? "local_state_failed" : outcome->is_null() ? "no_valid_session" : "restored";
  cloud::cloud_log(app::task_target, LogLevel::Info,
                   fmt::format("event=desktop_webview_session_read pid={} outcome={}", app::process_id(), read));
  co_return outcome;
}

asio::awaitable<Outcome> desktop_account_action(AppRef app, State<Cloud> cloud, Arg<std::string> environment,
                                                Arg<model::AccountAction> action, Arg<Value> input) {
  // Actions outside the read gate share the slots of sign-in, sign-out and the login check, so
  // they wait for each other when the session gate is full.
  const auto& gate = cloud::uses_read_gate(action.value) ? cloud.value.read_gate : cloud.value.session_gate;
  auto body = [cloud = cloud::clone_cloud_state(cloud.value), environment = std::move(environment.value),
               action = action.value, input = std::move(input.value)]() -> Outcome {
    return cloud::run_account_action(cloud, environment, action, input);
  };
  co_return co_await app::run_blocking(app.app.runtime(), gate, std::move(body));
}

}  // namespace zarn::commands
