// Command bodies of the local tasks: the signed-in account's snapshot, and sales and demo tasks queued.
#include "commands/families.hpp"
#include "desktop_core/sales.hpp"
#include "desktop_core/session.hpp"
#include "desktop_core/try.hpp"

namespace zarn::commands {

namespace {

constexpr std::string_view account_mismatch_text = "执行店铺与当前工具箱账号不匹配。";

// Errors of desktop_core are turned into text here because an Outcome carries its error as a
// string. Both enqueue commands end in this helper, so they report ids and failures alike.
Outcome id_outcome(desktop_core::Result<std::int64_t> created) {
  if (!created) return std::unexpected(desktop_core::message_text(created.error()));
  return Json(*created);
}

// The signed-in account, or the text that answers the call.
shell::Result<std::string, std::string> signed_in_account(const Cloud& cloud) {
  // There are two separate failures: the lookup itself can fail, which returns its own error, or
  // it can succeed with no account, which returns the sign-in text. Past both checks the account
  // is present.
  ZARN_TRY(account, cloud::current_account_id(cloud));
  if (!account) return std::unexpected(std::string(cloud::sign_in_first_text));
  return *account;
}

}  // namespace

asio::awaitable<Outcome> snapshot(AppRef app, State<StateStore> store, State<BlockingGate> local, State<Cloud> cloud) {
  auto body = [store = store.value, cloud = cloud::clone_cloud_state(cloud.value)]() -> Outcome {
    // Here the account is read inside the slot, just before the store, while the enqueue commands
    // read it before the gate.
    ZARN_TRY(account, signed_in_account(cloud));
    auto read = desktop_core::read_local_snapshot(store);
    if (!read) return std::unexpected(desktop_core::message_text(read.error()));
    // Keeps only the signed-in account's sales tasks. With tasks of A, B and A in the store and A
    // signed in, two remain.
    std::erase_if(read->sales_tasks, [&](const auto& task) { return task.account_id != account; });
    return desktop_core::snapshot_to_json(*read);
  };
  co_return co_await app::run_blocking(app.app.runtime(), local.value, std::move(body));
}

asio::awaitable<Outcome> enqueue_sales(AppRef app, State<StateStore> store, State<BlockingGate> local,
                                       State<Cloud> cloud, Arg<std::string> account_id, Arg<std::string> subject_id,
                                       Arg<std::string> shop_id, Arg<std::string> date) {
  auto account = signed_in_account(cloud.value);
  if (!account) co_return std::unexpected(std::move(account).error());
  // This comparison must stay above the body, whose captures move account_id.value away.
  if (*account != account_id.value) co_return std::unexpected(std::string(account_mismatch_text));
  auto body = [store = store.value, account = std::move(account_id.value), subject = std::move(subject_id.value),
               shop = std::move(shop_id.value), day = std::move(date.value)]() -> Outcome {
    return id_outcome(desktop_core::create_sales_task(store, account, subject, shop, day));
  };
  co_return co_await app::run_blocking(app.app.runtime(), local.value, std::move(body));
}

asio::awaitable<Outcome> enqueue_demo(AppRef app, State<StateStore> store, State<BlockingGate> local,
                                      State<Cloud> cloud, Arg<std::string> subject_id) {
  // The account only proves that someone is signed in; create_task gets the subject alone.
  auto account = signed_in_account(cloud.value);
  if (!account) co_return std::unexpected(std::move(account).error());
  auto body = [store = store.value, subject = std::move(subject_id.value)]() -> Outcome {
    return id_outcome(desktop_core::create_task(store, subject));
  };
  co_return co_await app::run_blocking(app.app.runtime(), local.value, std::move(body));
}

}  // namespace zarn::commands
