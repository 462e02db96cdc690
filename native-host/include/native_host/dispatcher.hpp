// The message families served to the built-in dispatcher origins, and the
// delivery thread that pushes queued desktop work to such a connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop_core/json.hpp"

namespace native_host {

// A channel that carries no values: closing it is the only signal.
class StopSignal {
 public:
  enum class Wait { Timeout, Closed };
  void close();
  bool closed() const;
  Wait wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// Shared by the message loop and its delivery thread.
struct DeliveryHandle {
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  std::shared_ptr<std::atomic<bool>> dispatch_active = std::make_shared<std::atomic<bool>>(false);
};

struct UnregisteredContext {
  std::filesystem::path state_path;
  std::string connection_id;
  DeliveryHandle delivery;
  bool browser_login_allowed = false;
  std::optional<std::string> managed_profile_id;
};

// Exactly one reply object for one incoming message.
desktop_core::json::Value handle_unregistered_message(std::span<const std::uint8_t> message,
                                                      const UnregisteredContext& context);

// Starts the detached delivery thread; it ends by itself once the signal
// closes or a write fails.
void start_delivery_thread(std::filesystem::path state_path, std::string connection_id, DeliveryHandle handle);

}  // namespace native_host
