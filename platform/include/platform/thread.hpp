// A thread with a stack size of our choosing, run to its end.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/io_error.hpp"

namespace platform {

// Runs `fn` on a new thread with a `stack_bytes` stack and waits for it.
// An error only when the thread could not be created.
IoResult<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

}  // namespace platform
