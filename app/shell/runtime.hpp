// The program's worker threads: an asio io_context run by two threads for
// command tasks and timers, and a 32-thread pool for blocking bodies. The
// pool is larger than the sum of every gate's limit, so an admitted body
// never waits for a thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/thread_pool.hpp>

namespace zarn::shell {

class ShellBackend;

inline constexpr std::size_t runtime_thread_count = 2;
inline constexpr std::size_t blocking_thread_count = 32;

class Runtime {
 public:
  explicit Runtime(ShellBackend& backend);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() noexcept { return io_; }
  asio::any_io_executor executor() noexcept { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() noexcept { return pool_; }

  // Runs `fn` on the blocking pool; a job that cannot run is dropped with
  // its closure (whose destructor then does any clean-up).
  void spawn_blocking(std::function<void()> fn);

  // Runs `fn` on the main thread and resumes the awaiting task on the
  // runtime once it has run.
  asio::awaitable<void> on_main(std::function<void()> fn);

  // Calls `fn` on the runtime after `delay`, and again `delay` after each
  // call returned, for the life of the process.
  void every(std::chrono::steady_clock::duration delay, std::function<void()> fn);

  // Posts `fn` to the main thread (the backend's loop).
  void post_main(std::function<void()> fn);

 private:
  ShellBackend& backend_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_;
  std::vector<std::thread> threads_;
};

}  // namespace zarn::shell
