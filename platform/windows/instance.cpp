// The single-instance rules on Windows. The guard is the named mutex
// Global\<name>: it exists while any process holds a handle to it, in any
// session. The hand-over is keyed by the identifier and the Windows
// session: the mutex Local\<identifier>.hand-over (the session's own
// namespace) says whether an instance runs here, and the named pipe
// \\.\pipe\<identifier>.hand-over.<session> carries one hand-over per
// connection (common/instance_message.hpp).
#include "platform/instance.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "../common/instance_message.hpp"
#include "win.hpp"

namespace platform::instance {

namespace {

// How long a second start tries to reach the running instance's pipe: it
// may be between two connections, or still making its first.
constexpr std::chrono::seconds hand_over_limit{10};
constexpr std::size_t hand_over_size_limit = 1 << 20;

HANDLE as_mutex(std::intptr_t native) noexcept { return reinterpret_cast<HANDLE>(native); }

std::wstring pipe_name(std::string_view identifier) {
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  return L"\\\\.\\pipe\\" + win::widen(identifier) + L".hand-over." + std::to_wstring(session);
}

HANDLE make_pipe(const std::wstring& name, bool first) {
  const DWORD open_mode = PIPE_ACCESS_INBOUND | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  return ::CreateNamedPipeW(name.c_str(), open_mode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, 0, 64 * 1024, 0, nullptr);
}

std::string read_hand_over(HANDLE pipe) {
  std::string data;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
    data.append(buffer, got);
    if (data.size() > hand_over_size_limit) break;
  }
  return data;
}

}  // namespace

GlobalGuard::GlobalGuard(GlobalGuard&& other) noexcept : native_(other.native_) { other.native_ = -1; }
GlobalGuard& GlobalGuard::operator=(GlobalGuard&& other) noexcept {
  if (this != &other) {
    if (native_ != -1) ::CloseHandle(as_mutex(native_));
    native_ = other.native_;
    other.native_ = -1;
  }
  return *this;
}
GlobalGuard::~GlobalGuard() {
  if (native_ != -1) ::CloseHandle(as_mutex(native_));
}

IoResult<GlobalGuard> GlobalGuard::acquire(std::string_view name) {
  ::SetLastError(ERROR_SUCCESS);
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, (L"Global\\" + win::widen(name)).c_str());
  const DWORD error = ::GetLastError();
  // Access denied without a handle: the name exists in another session.
  if (error == ERROR_ALREADY_EXISTS || (error == ERROR_ACCESS_DENIED && mutex == nullptr)) {
    if (mutex != nullptr) ::CloseHandle(mutex);
    return std::unexpected(IoError::custom(IoKind::AlreadyExists, "instance name in use"));
  }
  if (mutex == nullptr) return std::unexpected(IoError::from_os(static_cast<int>(error)));
  return GlobalGuard(reinterpret_cast<std::intptr_t>(mutex));
}

struct Listener::Impl {
  win::UniqueHandle running;  // the session's mutex
  std::wstring pipe;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

struct ListenerAccess {
  static std::unique_ptr<Listener> make(std::unique_ptr<Listener::Impl> impl) {
    return std::unique_ptr<Listener>(new Listener(std::move(impl)));
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

Listener::~Listener() {
  impl_->stopping = true;
  // The thread waits in ConnectNamedPipe: one connection of our own ends it.
  win::UniqueHandle wake(::CreateFileW(impl_->pipe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  wake.reset(INVALID_HANDLE_VALUE);
  if (impl_->thread.joinable()) impl_->thread.join();
}

IoResult<HandOverResult> hand_over_or_listen(std::string_view identifier, const SecondStart& self,
                                             std::function<void(SecondStart)> on_second_start) {
  const std::wstring running_name = L"Local\\" + win::widen(identifier) + L".hand-over";
  const std::wstring pipe = pipe_name(identifier);
  const auto deadline = std::chrono::steady_clock::now() + hand_over_limit;
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    win::UniqueHandle running(::CreateMutexW(nullptr, FALSE, running_name.c_str()));
    if (!running.valid()) return win::last_error();
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      // The first: the pipe exists before this returns, so a start right
      // after finds it.
      win::UniqueHandle first(make_pipe(pipe, true));
      if (!first.valid()) return win::last_error();
      auto impl = std::make_unique<Listener::Impl>();
      impl->running.reset(running.release());
      impl->pipe = pipe;
      Listener::Impl* state = impl.get();
      impl->thread = std::thread([state, server = first.release(), callback = std::move(on_second_start)]() mutable {
        for (;;) {
          // A start that connected, wrote and closed before this call left its
          // bytes in the pipe: ERROR_NO_DATA still has them to read.
          const bool connected = ::ConnectNamedPipe(server, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED ||
                                 ::GetLastError() == ERROR_NO_DATA;
          if (state->stopping) {
            ::CloseHandle(server);
            return;
          }
          // The next start's instance before this one is read.
          HANDLE next = make_pipe(state->pipe, false);
          if (connected) {
            auto data = read_hand_over(server);
            if (callback) callback(decode(data));
          }
          ::DisconnectNamedPipe(server);
          ::CloseHandle(server);
          if (next == INVALID_HANDLE_VALUE) return;
          server = next;
        }
      });
      return HandOverResult{ListenerAccess::make(std::move(impl))};
    }
    running.reset(INVALID_HANDLE_VALUE);

    win::UniqueHandle client(::CreateFileW(pipe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (client.valid()) {
      const auto message = encode(self);
      if (auto sent = win::write_all(client.get(), message.data(), message.size()); !sent)
        return std::unexpected(sent.error());
      return HandOverResult{};
    }
    const DWORD error = ::GetLastError();
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(IoError::custom(IoKind::AddrInUse, "instance hand-over unavailable"));
    if (error == ERROR_PIPE_BUSY) {
      ::WaitNamedPipeW(pipe.c_str(), 500);
    } else if (error == ERROR_FILE_NOT_FOUND) {
      // Between two connections, or the running instance is ending: then
      // the next round makes this start the first.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      return std::unexpected(IoError::from_os(static_cast<int>(error)));
    }
  }
}

}  // namespace platform::instance
