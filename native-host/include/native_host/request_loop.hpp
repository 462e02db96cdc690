// The sending half of the registered session: the only writer of standard
// output while the session runs.
#pragma once

#include <optional>

#include "desktop_core/error.hpp"
#include "desktop_core/json.hpp"
#include "native_host/prefill.hpp"
#include "native_host/registered_route.hpp"
#include "native_host/stop_signal.hpp"
#include "platform/clock.hpp"

namespace native_host {

// The sending half: one pass every 300 ms until the signal closes or the
// connection can no longer be served.
class OfficialRequestLoop {
 public:
  OfficialRequestLoop(const SessionContext& session, PrefillSlot& slot);
  // Nothing while the loop goes on; otherwise how it ended.
  std::optional<desktop_core::Result<void>> pass();

 private:
  bool recheck_profile();
  std::optional<desktop_core::Result<void>> invalidate();
  std::optional<desktop_core::Result<void>> send_question(const desktop_core::json::Value& question);
  std::optional<desktop_core::Result<void>> send_cloud_task();
  std::optional<desktop_core::Result<void>> send_prefill();

  const SessionContext& session_;
  PrefillSlot& slot_;
  platform::SteadyClock::time_point last_profile_check_;
};

desktop_core::Result<void> official_request_loop(const SessionContext& session, PrefillSlot& slot,
                                                 const StopSignal& stop);

}  // namespace native_host
