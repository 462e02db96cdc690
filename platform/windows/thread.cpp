#include "platform/thread.hpp"

#include "win.hpp"

namespace platform {

namespace {
DWORD WINAPI trampoline(LPVOID arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return 0;
}
}  // namespace

IoResult<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
  // The size is what the thread may grow to (reserved), not what it commits.
  win::UniqueHandle thread(::CreateThread(nullptr, stack_bytes, &trampoline,
                                          const_cast<std::function<void()>*>(&fn),
                                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread.valid()) return win::last_error();
  ::WaitForSingleObject(thread.get(), INFINITE);
  return {};
}

}  // namespace platform
