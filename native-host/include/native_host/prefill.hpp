// The log-in pre-fill of the registered session: the slot of the one request
// in flight, and the question the request loop sends for a due request.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_core/json.hpp"
#include "native_host/registered_route.hpp"
#include "platform/clock.hpp"

namespace native_host {

// The one log-in pre-fill request in flight: its log request id and when it
// was sent. The request loop fills it, the input thread takes it when the
// reply comes, the loop empties it when the reply is overdue. The lock is
// held for moves and comparisons only, never across a wait.
class PrefillSlot {
 public:
  using Instant = platform::SteadyClock::time_point;
  struct Pending {
    std::string request_id;
    Instant sent;
  };

  // Empties the slot when the request pending is the one of this id; false
  // when there was none (another thread took it first).
  bool take_if(std::string_view request_id) noexcept;
  std::optional<Pending> pending() const;
  void fill(std::string request_id, Instant sent) noexcept;

 private:
  mutable std::mutex mutex_;
  std::optional<Pending> pending_;
};

// The log-in pre-fill due for the session's profile, as the question to
// send; nothing when none is due or anything on the way fails (a failure
// after the request was consumed loses the request).
std::optional<desktop_core::json::Value> take_login_prefill(const SessionContext& session);

}  // namespace native_host
