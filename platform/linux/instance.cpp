// Abstract-namespace sockets for the single-instance rules. The global guard
// only binds its name; the per-user socket carries one hand-over per
// connection (common/instance_message.hpp).
#include "platform/instance.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "../common/instance_message.hpp"

namespace platform::instance {

namespace {

IoResult<int> abstract_socket(std::string_view name, sockaddr_un& address, socklen_t& length) {
  if (name.size() + 1 > sizeof(address.sun_path))
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "instance name too long"));
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

GlobalGuard::GlobalGuard(GlobalGuard&& other) noexcept : native_(other.native_) { other.native_ = -1; }
GlobalGuard& GlobalGuard::operator=(GlobalGuard&& other) noexcept {
  if (this != &other) {
    if (native_ >= 0) ::close(static_cast<int>(native_));
    native_ = other.native_;
    other.native_ = -1;
  }
  return *this;
}
GlobalGuard::~GlobalGuard() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
}

IoResult<GlobalGuard> GlobalGuard::acquire(std::string_view name) {
  sockaddr_un address{};
  socklen_t length = 0;
  auto fd = abstract_socket(name, address, length);
  if (!fd) return std::unexpected(fd.error());
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    auto error = IoError::last_os_error();
    ::close(*fd);
    if (errno == EADDRINUSE || error.kind == IoKind::AddrInUse)
      return std::unexpected(IoError::custom(IoKind::AlreadyExists, "instance name in use"));
    return std::unexpected(error);
  }
  return GlobalGuard(*fd);
}

struct Listener::Impl {
  int fd = -1;
  std::thread thread;
};

struct ListenerAccess {
  static std::unique_ptr<Listener> make(std::unique_ptr<Listener::Impl> impl) {
    return std::unique_ptr<Listener>(new Listener(std::move(impl)));
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

Listener::~Listener() {
  ::shutdown(impl_->fd, SHUT_RDWR);
  if (impl_->thread.joinable()) impl_->thread.join();
  ::close(impl_->fd);
}

IoResult<HandOverResult> hand_over_or_listen(std::string_view identifier, const SecondStart& self,
                                             std::function<void(SecondStart)> on_second_start) {
  const std::string name = std::string(identifier) + ".instance." + std::to_string(::getuid());
  for (int attempt = 0; attempt < 2; ++attempt) {
    sockaddr_un address{};
    socklen_t length = 0;
    auto client = abstract_socket(name, address, length);
    if (!client) return std::unexpected(client.error());
    if (::connect(*client, reinterpret_cast<sockaddr*>(&address), length) == 0) {
      const bool sent = send_all(*client, encode(self));
      ::close(*client);
      if (!sent) return std::unexpected(IoError::last_os_error());
      return HandOverResult{};
    }
    ::close(*client);

    auto server = abstract_socket(name, address, length);
    if (!server) return std::unexpected(server.error());
    if (::bind(*server, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      const int bind_errno = errno;
      ::close(*server);
      if (bind_errno == EADDRINUSE) continue;  // another start bound it meanwhile: hand over to it
      return std::unexpected(IoError::from_os(bind_errno));
    }
    if (::listen(*server, 8) != 0) {
      auto error = IoError::last_os_error();
      ::close(*server);
      return std::unexpected(error);
    }
    auto impl = std::make_unique<Listener::Impl>();
    impl->fd = *server;
    const int listen_fd = *server;
    impl->thread = std::thread([listen_fd, callback = std::move(on_second_start)] {
      for (;;) {
        int connection = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        std::string data;
        char buffer[4096];
        for (;;) {
          ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) break;
          data.append(buffer, static_cast<std::size_t>(got));
          if (data.size() > 1 << 20) break;
        }
        ::close(connection);
        if (callback) callback(decode(data));
      }
    });
    return HandOverResult{ListenerAccess::make(std::move(impl))};
  }
  return std::unexpected(IoError::custom(IoKind::AddrInUse, "instance hand-over unavailable"));
}

}  // namespace platform::instance
