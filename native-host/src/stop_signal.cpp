/*
 * A one-way latch under a mutex: close() sets the flag and wakes the waiters, and a wait begun
 * later returns Closed without sleeping.
 */
#include "native_host/stop_signal.hpp"

namespace native_host {

void StopSignal::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

StopSignal::Wait StopSignal::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return closed_; }) ? Wait::Closed : Wait::Timeout;
}

}  // namespace native_host
