// The probe holds the device operation lock only around its last checks and
// the queueing, never while it waits; the host delivers the task and writes the
// answer from its own process.
#include "queries/shop_probe.hpp"

#include <thread>

#include "cloud/device_link.hpp"
#include "cloud/device_requests.hpp"
#include "desktop_core/try.hpp"
#include "desktop_core/uuid.hpp"

namespace zarn::queries {

// Queues a shop-context task for one connection and waits for its answer. run_probe makes the
// task's ids, has probe_shop_context check the account and queue the task, then polls the store
// under a key built from the returned port's connection and both ids. The task is deleted before
// the outcome is passed on.
cloud::Result<desktop_core::DispatchPort> probe_shop_context(const cloud::Cloud& cloud,
                                                            const desktop_core::StateStore& store,
                                                            const desktop_core::ConnectionSession& session,
                                                            std::string_view task_id, std::string_view attempt_id) {
  // Read before the status refresh and the wait for the lock, so that the second read under the
  // lock reveals a change made in between.
  ZARN_TRY(generation, cloud::device_generation(cloud));
  ZARN_TRY(account, cloud::current_account_id(cloud));
  if (!account) return std::unexpected(std::string(cloud::sign_in_first_text));
  if (*account != session.account_id) return std::unexpected(std::string(probe_account_mismatch_text));
  if (session.desktop_dispatch) {
    ZARN_TRY(status, cloud::refresh_device_status(cloud));
    if (!cloud::shops_match_platform(status.shops, session.shop_id))
      return std::unexpected(std::string(probe_shop_unauthorized_text));
  }
  // Held until return, so it covers both the repeated checks and the queueing. The refresh above
  // stays outside it.
  const auto operation = cloud::lock_device_operation(cloud);
  if (!operation) return std::unexpected(operation.error());
  ZARN_TRY(now_generation, cloud::device_generation(cloud));
  if (now_generation != generation) return std::unexpected(std::string(probe_changed_text));
  ZARN_TRY(current, cloud::require_account_id(cloud));
  if (current != session.account_id) return std::unexpected(std::string(probe_changed_text));
  auto queued = desktop_core::request_shop_context(store, session, task_id, attempt_id);
  if (!queued) return std::unexpected(std::string(probe_no_port_text));
  return std::move(*queued);
}

cloud::Result<desktop_core::json::Ordered> run_probe(const desktop_core::StateStore& store, const cloud::Cloud& cloud,
                                                     const desktop_core::ConnectionSession& session) {
  const std::string task_id = desktop_core::new_uuid_v4_text();
  const std::string attempt_id = desktop_core::new_uuid_v4_text();
  ZARN_TRY(port, probe_shop_context(cloud, store, session, task_id, attempt_id));
  const desktop_core::DispatchTaskKey key{port.connection, task_id, attempt_id};

  const auto start = std::chrono::steady_clock::now();
  cloud::Result<desktop_core::ConnectionSession> outcome = std::unexpected(std::string());
  for (;;) {
    // The cast drops fractions: 29.9 s counts as 29, so waiting goes on until a full 30 s. This
    // test precedes the read, so an answer landing during the last sleep is not picked up.
    if (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start) >= probe_timeout) {
      outcome = std::unexpected(std::string(probe_timeout_text));
      break;
    }
    auto read = desktop_core::read_shop_context_result(store, key);
    if (!read) {
      outcome = std::unexpected(std::string(probe_gone_text));
      break;
    }
    // A failed read ended the loop above; a successful but empty one means no answer yet, so
    // polling continues.
    if (*read) {
      outcome = std::move(**read);
      break;
    }
    std::this_thread::sleep_for(probe_poll_interval);
  }
  // Runs for success, time-out and failed read alike. A failed delete is returned in place of the
  // outcome, even when a context was read.
  if (auto deleted = desktop_core::cancel_dispatch_task(store, key, desktop_core::CancelForm::Delete); !deleted)
    return std::unexpected(desktop_core::message_text(deleted.error()));
  ZARN_TRY(context, std::move(outcome));
  desktop_core::json::Ordered result = desktop_core::json::Ordered::object();
  result["taskId"] = task_id;
  result["context"] = desktop_core::session_to_json(context);
  return result;
}

}  // namespace zarn::queries
