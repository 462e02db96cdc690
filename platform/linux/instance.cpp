// The single-instance rules on Linux.
//
// - The guard binds an abstract-namespace Unix socket: machine-wide, as the
//   Windows mutex Global\<name> is, and released when the process dies.
// - The hand-over reaches only this user. It lives in a folder of the user's
//   own that no other account may enter: `<identifier>.instance` in
//   $XDG_RUNTIME_DIR when that is private to the user, else in the user's
//   local data folder (~/.local/share). Beside the socket `hand-over` lies
//   `hand-over.lock`, whose lock the running instance holds for its life: a
//   start that takes it is the first, and whatever socket file it finds is
//   left from a program that died.
//   Both ends check who the other is (SO_PEERCRED), and the listener gives
//   every connection a time limit and serves all of them at once, so a
//   silent or slow peer never holds up another start.
// - Every name is reached through the folder's descriptor
//   (/proc/self/fd/N/...), checked once when opened: no folder swapped in
//   later is used, and no path is too long for a socket address.
// One hand-over per connection (common/instance_message.hpp).
#include "platform/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "../common/instance_message.hpp"
#include "platform/file.hpp"
#include "platform/known_folders.hpp"
#include "posix_io.hpp"

namespace platform::instance {

namespace {

namespace fs = std::filesystem;
using posix::private_to_user;
using posix::retry_eintr;
using posix::UniqueFd;
using steady = std::chrono::steady_clock;

// How long a second start tries to reach the running instance: it may be
// taking its lock and not listen yet.
constexpr std::chrono::seconds hand_over_limit{10};
// How long one connection may take to hand over, on either end. The
// listener serves every connection at once, so this bounds only what a
// peer that says nothing costs, never another start's wait.
constexpr std::chrono::seconds connection_limit{5};
constexpr std::size_t hand_over_size_limit = 1 << 20;
constexpr std::size_t open_connection_limit = 16;
constexpr const char* socket_name = "hand-over";
constexpr const char* lock_name = "hand-over.lock";

std::unexpected<IoError> failed() { return std::unexpected(IoError::last_os_error()); }

IoResult<int> socket_of(std::string_view name, sockaddr_un& address, socklen_t& length, bool abstract) {
  const std::size_t skip = abstract ? 1 : 0;
  if (name.size() + skip + 1 > sizeof(address.sun_path))
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "instance name too long"));
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + skip, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + skip + name.size() + (abstract ? 0 : 1));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed();
  return fd;
}

// ---- the hand-over's folder -----------------------------------------------------

IoError not_private(const fs::path& folder) {
  return IoError::custom(IoKind::PermissionDenied,
                         "instance folder " + folder.string() + " is not private to this user");
}

// `name` under the folder `base` (made 0700 when missing), opened as a
// folder that must be this user's and closed to everyone else.
IoResult<UniqueFd> open_instance_folder(int base, const fs::path& base_path, const std::string& name) {
  if (::mkdirat(base, name.c_str(), 0700) != 0 && errno != EEXIST) return failed();
  UniqueFd folder(retry_eintr([&] { return ::openat(base, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  struct stat info {};
  if (!folder.valid() || ::fstat(folder.get(), &info) != 0) return failed();
  if (!private_to_user(info)) return std::unexpected(not_private(base_path / name));
  return folder;
}

IoResult<UniqueFd> open_base(const fs::path& path) {
  UniqueFd base(retry_eintr([&] { return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!base.valid()) return failed();
  return base;
}

// $XDG_RUNTIME_DIR counts only when it is this user's and private, as the
// base-directory rules require of it; otherwise the local data folder, in
// the user's home, holds the instance folder.
IoResult<UniqueFd> hand_over_folder(std::string_view identifier) {
  const std::string name = std::string(identifier) + ".instance";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    struct stat info {};
    if (auto base = open_base(runtime); base && ::fstat(base->get(), &info) == 0 && private_to_user(info))
      return open_instance_folder(base->get(), runtime, name);
  }
  const auto data = local_app_data_dir();
  if (!data) return std::unexpected(IoError::custom(IoKind::NotFound, "no folder for the instance hand-over"));
  if (auto made = create_private_dirs(*data); !made) return std::unexpected(made.error());
  auto base = open_base(*data);
  if (!base) return std::unexpected(base.error());
  return open_instance_folder(base->get(), *data, name);
}

std::string in_folder(int folder, const char* name) {
  return "/proc/self/fd/" + std::to_string(folder) + "/" + name;
}

IoResult<UniqueFd> open_lock_file(int folder) {
  UniqueFd lock(retry_eintr([&] { return ::openat(folder, lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); }));
  struct stat info {};
  if (!lock.valid() || ::fstat(lock.get(), &info) != 0) return failed();
  if (!S_ISREG(info.st_mode) || info.st_uid != ::getuid())
    return std::unexpected(IoError::custom(IoKind::PermissionDenied, "instance lock file is not this user's"));
  return lock;
}

// True when taken; false when the running instance holds it.
IoResult<bool> take_lock(int lock) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (retry_eintr([&] { return ::fcntl(lock, F_OFD_SETLK, &whole); }) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  return failed();
}

bool peer_is_user(int socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
         peer.uid == ::getuid();
}

// ---- the second start's end -----------------------------------------------------

enum class Delivery { Sent, NoListener };

IoResult<Delivery> deliver(int folder, const SecondStart& self) {
  sockaddr_un address{};
  socklen_t length = 0;
  auto made = socket_of(in_folder(folder, socket_name), address, length, false);
  if (!made) return std::unexpected(made.error());
  UniqueFd client(*made);
  // Bounds the connect (a full backlog) and every send.
  const timeval limit{.tv_sec = connection_limit.count(), .tv_usec = 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (retry_eintr([&] { return ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), length); }) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) return Delivery::NoListener;
    return failed();
  }
  // Another account's listener gets nothing of this start.
  if (!peer_is_user(client.get()))
    return std::unexpected(IoError::custom(IoKind::PermissionDenied, "instance hand-over held by another account"));
  const std::string message = encode(self);
  std::string_view data = message;
  while (!data.empty()) {
    const ssize_t sent = retry_eintr([&] { return ::send(client.get(), data.data(), data.size(), MSG_NOSIGNAL); });
    if (sent <= 0) return std::unexpected(sent < 0 ? IoError::last_os_error() : IoError::custom(IoKind::WriteZero, "hand-over cut short"));
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return Delivery::Sent;
}

// ---- the running instance's end -------------------------------------------------

struct Connection {
  UniqueFd socket;
  std::string data;
  steady::time_point deadline;
};

// Reads what has arrived. True while the connection stays open; at its end
// a whole hand-over is given to `callback`.
bool read_connection(Connection& connection, const std::function<void(SecondStart)>& callback) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = retry_eintr([&] { return ::recv(connection.socket.get(), buffer, sizeof buffer, 0); });
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (got == 0) {
      if (callback) callback(decode(connection.data));
      return false;
    }
    connection.data.append(buffer, static_cast<std::size_t>(got));
    if (connection.data.size() > hand_over_size_limit) return false;
  }
}

void accept_connections(int listening, std::vector<Connection>& connections) {
  while (connections.size() < open_connection_limit) {
    UniqueFd socket(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!socket.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Another account's connection is closed unread.
    if (!peer_is_user(socket.get())) continue;
    connections.push_back({std::move(socket), {}, steady::now() + connection_limit});
  }
}

void serve(int listening, int wake, const std::function<void(SecondStart)>& callback) {
  std::vector<Connection> connections;
  std::vector<pollfd> watched;
  for (;;) {
    watched.assign({{wake, POLLIN, 0}, {listening, POLLIN, 0}});
    // At the limit the backlog holds new starts until a connection ends.
    if (connections.size() >= open_connection_limit) watched[1].fd = -1;
    int timeout = -1;
    const auto now = steady::now();
    for (const auto& connection : connections) {
      watched.push_back({connection.socket.get(), POLLIN, 0});
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(connection.deadline - now, steady::duration{}));
      timeout = timeout < 0 ? static_cast<int>(left.count()) : std::min(timeout, static_cast<int>(left.count()));
    }
    if (::poll(watched.data(), watched.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[0].revents != 0) return;

    const auto after = steady::now();
    std::vector<Connection> open;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      auto& connection = connections[i];
      const bool ready = watched[i + 2].revents != 0;
      if (ready && !read_connection(connection, callback)) continue;
      if (connection.deadline <= after) continue;  // silent or slow: dropped
      open.push_back(std::move(connection));
    }
    connections = std::move(open);
    if (watched[1].revents != 0) accept_connections(listening, connections);
  }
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
  auto fd = socket_of(name, address, length, true);
  if (!fd) return std::unexpected(fd.error());
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    auto error = IoError::last_os_error();
    ::close(*fd);
    if (error.os_code == EADDRINUSE || error.kind == IoKind::AddrInUse)
      return std::unexpected(IoError::custom(IoKind::AlreadyExists, "instance name in use"));
    return std::unexpected(error);
  }
  return GlobalGuard(*fd);
}

struct Listener::Impl {
  UniqueFd folder;
  UniqueFd lock;  // held while this instance runs
  UniqueFd listening;
  UniqueFd wake;
  std::thread thread;
};

struct ListenerAccess {
  static std::unique_ptr<Listener> make(std::unique_ptr<Listener::Impl> impl) {
    return std::unique_ptr<Listener>(new Listener(std::move(impl)));
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

Listener::~Listener() {
  const std::uint64_t one = 1;
  (void)!::write(impl_->wake.get(), &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
  // Still under the lock: no later instance's socket can be there yet.
  ::unlinkat(impl_->folder.get(), socket_name, 0);
}

IoResult<HandOverResult> hand_over_or_listen(std::string_view identifier, const SecondStart& self,
                                             std::function<void(SecondStart)> on_second_start) {
  auto folder = hand_over_folder(identifier);
  if (!folder) return std::unexpected(folder.error());
  auto lock = open_lock_file(folder->get());
  if (!lock) return std::unexpected(lock.error());
  const auto deadline = steady::now() + hand_over_limit;
  for (;;) {
    auto first = take_lock(lock->get());
    if (!first) return std::unexpected(first.error());
    if (*first) break;
    auto delivered = deliver(folder->get(), self);
    if (!delivered) return std::unexpected(delivered.error());
    if (*delivered == Delivery::Sent) return HandOverResult{};
    if (steady::now() >= deadline)
      return std::unexpected(IoError::custom(IoKind::AddrInUse, "instance hand-over unavailable"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // The first: a socket file here is what a program that died left behind.
  if (::unlinkat(folder->get(), socket_name, 0) != 0 && errno != ENOENT) return failed();
  sockaddr_un address{};
  socklen_t length = 0;
  auto made = socket_of(in_folder(folder->get(), socket_name), address, length, false);
  if (!made) return std::unexpected(made.error());
  UniqueFd listening(*made);
  const int flags = ::fcntl(listening.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listening.get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listening.get(), 16) != 0)
    return failed();
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return failed();

  auto impl = std::make_unique<Listener::Impl>();
  impl->folder = std::move(*folder);
  impl->lock = std::move(*lock);
  impl->listening = std::move(listening);
  impl->wake = std::move(wake);
  impl->thread = std::thread([listen_fd = impl->listening.get(), wake_fd = impl->wake.get(),
                              callback = std::move(on_second_start)] { serve(listen_fd, wake_fd, callback); });
  return HandOverResult{ListenerAccess::make(std::move(impl))};
}

}  // namespace platform::instance
