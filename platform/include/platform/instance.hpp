// One running client: a machine-wide guard name, and a per-user hand-over
// by which a second start passes its arguments and working folder to the
// running instance. Both are released when the process dies, whatever way
// it ends. Linux: the guard is an abstract-namespace Unix socket
// (machine-wide); the hand-over is keyed by the identifier and reaches only
// the same user: a Unix socket in a folder private to the user, with the
// user of the other end checked on both ends. Windows: the guard is
// the named mutex Global\<name>; the hand-over is keyed by the identifier
// and the Windows session, a mutex of the session's namespace telling
// whether an instance runs and a named pipe carrying the hand-over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.hpp"

namespace platform::instance {

// Held for the life of the process. AlreadyExists when another process
// holds the name.
class GlobalGuard {
 public:
  GlobalGuard() = default;
  GlobalGuard(GlobalGuard&& other) noexcept;
  GlobalGuard& operator=(GlobalGuard&& other) noexcept;
  GlobalGuard(const GlobalGuard&) = delete;
  GlobalGuard& operator=(const GlobalGuard&) = delete;
  ~GlobalGuard();
  static IoResult<GlobalGuard> acquire(std::string_view name);

 private:
  explicit GlobalGuard(std::intptr_t native) noexcept : native_(native) {}
  std::intptr_t native_ = -1;  // the socket, or the mutex handle
};

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};

// The running instance's end: accepts hand-overs on its own thread.
class Listener {
 public:
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
  friend struct ListenerAccess;
};

struct HandOverResult {
  // Set when this process is the first: it now listens. Empty when the
  // arguments were handed to a running instance.
  std::unique_ptr<Listener> listener;
};

// Connects to a running instance
// and sends `self`; or, when none runs, listens and calls `on_second_start`
// (on the listener's thread) for each later start.
IoResult<HandOverResult> hand_over_or_listen(std::string_view identifier, const SecondStart& self,
                                             std::function<void(SecondStart)> on_second_start);

}  // namespace platform::instance
