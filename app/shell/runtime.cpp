// The worker threads: the io_context of command tasks and timers, and the blocking pool.
#include "shell/runtime.hpp"

#include <memory>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "shell/shell.hpp"

namespace zarn::shell {

// Runs command tasks and timers on the io_context threads and blocking jobs on a separate pool,
// with `on_main` and `post_main` as the way to the backend's main loop. The threads start in the
// constructor body, once the members they use exist, and the work guard keeps them running while
// idle.
Runtime::Runtime(ShellBackend& backend)
    : backend_(backend), work_(asio::make_work_guard(io_)), pool_(blocking_thread_count) {
  for (std::size_t i = 0; i < runtime_thread_count; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  // The io threads end before the pool stops, as a running handler may still post to it. Handlers
  // not yet started are abandoned.
  for (auto& thread : threads_) thread.join();
  pool_.stop();
  pool_.join();
}

void Runtime::spawn_blocking(std::function<void()> fn) { asio::post(pool_, std::move(fn)); }

void Runtime::post_main(std::function<void()> fn) { backend_.post_main(std::move(fn)); }

asio::awaitable<void> Runtime::on_main(std::function<void()> fn) {
  auto executor = co_await asio::this_coro::executor;
  // Named before the co_await: this compiler destroys a capturing temporary
  // of a co_await expression twice.
  auto initiate = [this, executor, &fn](auto handler) mutable {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    backend_.post_main([executor, shared, fn = std::move(fn)]() mutable {
      fn();
      // Posted back, so the awaiting task continues on its own executor and not on the main
      // thread.
      asio::post(executor, [shared]() mutable { std::move(*shared)(); });
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
}

namespace {
// Nothing else owns a Repeat: the pending wait holds it through `self`, and it goes when a wait
// ends in an error.
struct Repeat : std::enable_shared_from_this<Repeat> {
  asio::steady_timer timer;
  std::chrono::steady_clock::duration delay;
  std::function<void()> fn;
  Repeat(asio::io_context& io, std::chrono::steady_clock::duration d, std::function<void()> f)
      : timer(io), delay(d), fn(std::move(f)) {}
  void arm() {
    timer.expires_after(delay);
    timer.async_wait([self = shared_from_this()](const std::error_code& error) {
      if (error) return;
      self->fn();
      // Armed only after `fn` returns, so calls never overlap: a 10 s delay and a 3 s call give
      // starts 13 s apart.
      self->arm();
    });
  }
};
}  // namespace

void Runtime::every(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  std::make_shared<Repeat>(io_, delay, std::move(fn))->arm();
}

}  // namespace zarn::shell
