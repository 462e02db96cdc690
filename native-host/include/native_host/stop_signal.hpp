// A stop signal shared by a loop and the thread that waits on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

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

}  // namespace native_host
