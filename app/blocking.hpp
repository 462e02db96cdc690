// Blocking gates: a shared in-flight counter with a limit in front of each
// kind of background body. A full gate refuses at once instead of queueing,
// and the slot is freed as soon as the body ends (before its result is
// posted back), so a page that calls again on seeing the reply is admitted.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "shell/runtime.hpp"
#include "shell/shell.hpp"

namespace zarn::app {

inline constexpr std::string_view busy_text = "操作繁忙，请稍后重试。";
inline constexpr std::string_view interrupted_text = "后台操作中断，请刷新确认结果。";

inline constexpr std::size_t local_gate_limit = 4;
inline constexpr std::size_t documents_gate_limit = 2;

struct BlockingGate {
  std::shared_ptr<std::atomic<std::size_t>> in_flight;
  std::size_t limit = 0;

  std::size_t count() const noexcept { return in_flight->load(); }
};

BlockingGate new_blocking_gate(std::size_t limit);
// The documents gate, made on first use and kept; racing first calls get one.
const BlockingGate& init_toolbox_documents_gate();

// One taken slot; released exactly once, when dropped.
class GateSlot {
 public:
  explicit GateSlot(std::shared_ptr<std::atomic<std::size_t>> counter) noexcept : counter_(std::move(counter)) {}
  GateSlot(GateSlot&&) noexcept = default;
  GateSlot& operator=(GateSlot&&) = delete;
  GateSlot(const GateSlot&) = delete;
  ~GateSlot() { release(); }
  void release() noexcept {
    if (counter_) counter_->fetch_sub(1);
    counter_.reset();
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> counter_;
};

// Lock-free admission: none when the gate is full.
std::optional<GateSlot> try_take_slot(const BlockingGate& gate) noexcept;

// The gated pattern: take a slot or answer busy; run `body` once on the
// blocking pool; a body that throws answers the interrupted text. `Body`
// owns what it uses and returns Result<T, std::string>.
template <class Body>
auto run_blocking(shell::Runtime& runtime, const BlockingGate& gate, Body body)
    -> asio::awaitable<std::invoke_result_t<Body&>> {
  using Outcome = std::invoke_result_t<Body&>;
  auto slot = try_take_slot(gate);
  if (!slot) co_return Outcome(std::unexpected(std::string(busy_text)));
  auto executor = co_await asio::this_coro::executor;
  // Named before the co_await: this compiler destroys a capturing temporary
  // of a co_await expression twice.
  auto initiate = [&runtime, executor, &slot, &body](auto handler) mutable {
        // The job owns the slot; if the pool drops the job unrun, the
        // closure's destructor frees it.
        runtime.spawn_blocking([executor, handler = std::make_shared<decltype(handler)>(std::move(handler)),
                                job_slot = std::make_shared<GateSlot>(std::move(*slot)),
                                job = std::move(body)]() mutable {
          std::optional<Outcome> outcome;
          try {
            outcome.emplace(job());
          } catch (...) {
            outcome.emplace(std::unexpected(std::string(interrupted_text)));
          }
          job_slot->release();
          asio::post(executor, [handler, result = std::move(*outcome)]() mutable {
            std::move(*handler)(std::move(result));
          });
        });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(initiate,
                                                                                         asio::use_awaitable);
}

// An ungated blocking job whose result the caller awaits.
template <class Body>
auto run_ungated(shell::Runtime& runtime, Body body) -> asio::awaitable<void> {
  auto executor = co_await asio::this_coro::executor;
  auto initiate = [&runtime, executor, &body](auto handler) mutable {
        runtime.spawn_blocking([executor, handler = std::make_shared<decltype(handler)>(std::move(handler)),
                                job = std::move(body)]() mutable {
          try {
            job();
          } catch (...) {
          }
          asio::post(executor, [handler]() mutable { std::move(*handler)(); });
        });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
}

}  // namespace zarn::app
