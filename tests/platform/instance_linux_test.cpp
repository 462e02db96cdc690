// The hand-over of a second start on Linux reaches only the same user:
// another account's listener or client gets nothing and holds up nothing, a
// silent connection holds up no later start, and what a killed instance or
// another account left in the folders does not stop the next start.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/instance.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using platform::instance::SecondStart;

constexpr ::uid_t other_account = 65534;
// A bound on waiting for what should come at once, not a measure of speed.
constexpr auto patience = std::chrono::seconds(30);

sockaddr_un address_of(const std::string& path, socklen_t& length, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t skip = abstract ? 1 : 0;
  std::memcpy(address.sun_path + skip, path.data(), std::min(path.size(), sizeof(address.sun_path) - skip - 1));
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + skip + path.size() + (abstract ? 0 : 1));
  return address;
}

// The name the hand-over had when it was an abstract socket: any account
// could bind it, or connect to it.
std::string former_abstract_name(const std::string& identifier) {
  return identifier + ".instance." + std::to_string(::getuid());
}

// A process of the other account, forked from this one: `body` runs in it
// after it has become that account, with a descriptor to report on and one
// to read orders from, and its result is the exit status. It may use plain
// system calls only (this process may have other threads).
class OtherAccount {
 public:
  template <class Body>
  explicit OtherAccount(Body body) {
    int up[2], down[2];
    if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(other_account, other_account, other_account) != 0 ||
          ::setresuid(other_account, other_account, other_account) != 0)
        ::_exit(120);
      ::_exit(body(up[1], down[0]));
    }
    ::close(up[1]);
    ::close(down[0]);
    from_ = up[0];
    to_ = down[1];
  }
  OtherAccount(const OtherAccount&) = delete;
  OtherAccount& operator=(const OtherAccount&) = delete;
  ~OtherAccount() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(from_);
    ::close(to_);
  }

  // The next byte it reports; 0 when it ended first.
  char next() {
    char byte = 0;
    while (::read(from_, &byte, 1) < 0 && errno == EINTR) {
    }
    return byte;
  }
  void order(char byte) { EXPECT_EQ(::write(to_, &byte, 1), 1); }
  int exit_status() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int from_ = -1;
  int to_ = -1;
};

void report(int fd, char byte) { (void)!::write(fd, &byte, 1); }
char await_order(int fd) {
  char byte = 0;
  while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  return byte;
}

// A socket bound here at a name another account could not have taken in
// the user's folder; the other account then listens on it.
int bound_socket(const std::string& name, bool abstract) {
  socklen_t length = 0;
  const auto address = address_of(name, length, abstract);
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  EXPECT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), length), 0) << name;
  return socket;
}

// What the other account does with such sockets (-1: none): it listens,
// reports 'L', and when told ends with 1 when any connection brought it a byte.
auto squatting_on(std::array<int, 2> sockets) {
  return [sockets](int up, int down) {
    for (const int listening : sockets)
      if (listening >= 0 && ::listen(listening, 8) != 0) return 2;
    report(up, 'L');
    await_order(down);
    for (const int listening : sockets)
      for (int taken; listening >= 0 && (taken = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
        char byte = 0;
        if (::recv(taken, &byte, 1, 0) > 0) return 1;
      }
    return 0;
  };
}

class HandOverLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    home.env.set("XDG_RUNTIME_DIR", runtime.string());
  }

  // Starts the first instance, whose callback records every hand-over.
  std::unique_ptr<platform::instance::Listener> listen() {
    auto first = platform::instance::hand_over_or_listen(identifier, {.args = {"first"}, .cwd = "/"},
                                                         [this](SecondStart start) {
                                                           std::lock_guard lock(mutex);
                                                           starts.push_back(std::move(start));
                                                           arrived.notify_all();
                                                         });
    EXPECT_TRUE(first) << first.error().debug();
    EXPECT_TRUE(first && first->listener) << "the first start listens";
    return first ? std::move(first->listener) : nullptr;
  }

  // A later start of the same user: it hands its arguments over.
  void start_again(const std::string& marker) {
    auto second = platform::instance::hand_over_or_listen(identifier, {.args = {"zarn-shopdesk", marker}, .cwd = "/tmp"}, {});
    ASSERT_TRUE(second) << second.error().debug();
    EXPECT_FALSE(second->listener) << "a start while one runs hands over";
  }

  // Whether a hand-over carrying `marker` arrived within the bound.
  bool arrives(const std::string& marker) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, patience, [&] { return received(marker); });
  }
  bool received(const std::string& marker) {
    for (const auto& start : starts)
      if (start.args.size() == 2 && start.args[1] == marker) return true;
    return false;
  }
  std::size_t received_count() {
    std::lock_guard lock(mutex);
    return starts.size();
  }

  // Where the running instance listens: the one socket under the folders
  // the test gave it.
  std::optional<fs::path> socket_file() const {
    for (const auto& base : {runtime, home.root / "data"}) {
      std::error_code error;
      for (const auto& entry : fs::recursive_directory_iterator(base, error))
        if (entry.is_socket()) return entry.path();
    }
    return std::nullopt;
  }

  platform_test::IsolatedHome home;
  fs::path runtime = home.root / "runtime";
  std::string identifier = "com.zarn.shopdesk.test." + std::to_string(::getpid());
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<SecondStart> starts;
};

TEST_F(HandOverLinux, AListenerOfAnotherAccountGetsNothingAndHoldsUpNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process of another account needs root";
  // Where the hand-over listens, learnt from a start that then ends.
  std::optional<fs::path> path;
  {
    auto learnt = listen();
    path = socket_file();
  }
  EXPECT_TRUE(path) << "the instance listens on a socket file";

  // The other account listens at that path and at the former abstract name.
  const int at_file = path ? bound_socket(path->string(), false) : -1;
  const int abstract = bound_socket(former_abstract_name(identifier), true);
  OtherAccount squatter(squatting_on({at_file, abstract}));
  if (at_file >= 0) ::close(at_file);
  ::close(abstract);
  ASSERT_EQ(squatter.next(), 'L');

  auto first = listen();
  ASSERT_TRUE(first) << "the start is not handed to the other account";
  start_again("after-squatter");
  EXPECT_TRUE(arrives("after-squatter"));
  squatter.order('C');
  EXPECT_EQ(squatter.exit_status(), 0) << "the other account's listener got the hand-over";
}

TEST_F(HandOverLinux, AListenerOfAnotherAccountInPlaceOfTheRunningOneGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process of another account needs root";
  auto first = listen();
  ASSERT_TRUE(first);
  const auto path = socket_file();
  ASSERT_TRUE(path) << "the instance listens on a socket file";
  fs::remove(*path);
  const int at_file = bound_socket(path->string(), false);
  OtherAccount squatter(squatting_on({at_file, -1}));
  ::close(at_file);
  ASSERT_EQ(squatter.next(), 'L');

  auto second = platform::instance::hand_over_or_listen(identifier, {.args = {"zarn-shopdesk", "to-the-squatter"}, .cwd = "/tmp"}, {});
  ASSERT_FALSE(second) << "the start was handed to the other account";
  EXPECT_EQ(second.error().kind, platform::IoKind::PermissionDenied);
  squatter.order('C');
  EXPECT_EQ(squatter.exit_status(), 0) << "the other account's listener got the hand-over";
}

TEST_F(HandOverLinux, AClientOfAnotherAccountGetsNothingAndHoldsUpNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process of another account needs root";
  auto first = listen();
  ASSERT_TRUE(first);
  // The other account reaches the socket through a link in a folder open to
  // it (it cannot enter the user's folder), and tries the former abstract name.
  const auto path = socket_file();
  EXPECT_TRUE(path) << "the instance listens on a socket file";
  platform_test::TempDir open;
  fs::permissions(open.path(), fs::perms::owner_all | fs::perms::others_exec);
  const auto link = open / "hand-over";
  if (path) {
    fs::create_hard_link(*path, link);
    fs::permissions(link, fs::perms::all);
  }
  socklen_t link_length = 0, abstract_length = 0;
  const auto link_address = address_of(link.string(), link_length, false);
  const auto abstract_address = address_of(former_abstract_name(identifier), abstract_length, true);
  static constexpr char foreign[] = "/\0zarn-shopdesk\0from-another-account";
  OtherAccount intruder([&](int up, int) {
    int reached = 0;
    for (const auto& [address, length] : {std::pair{&link_address, link_length}, std::pair{&abstract_address, abstract_length}}) {
      const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(client, reinterpret_cast<const sockaddr*>(address), length) != 0) continue;
      ++reached;
      (void)!::send(client, foreign, sizeof foreign, MSG_NOSIGNAL);
      ::shutdown(client, SHUT_WR);
      // The listener closes the connection: nothing comes back.
      char byte = 0;
      if (::recv(client, &byte, 1, 0) > 0) return 1;
    }
    report(up, reached > 0 ? 'R' : 'N');
    return 0;
  });
  EXPECT_EQ(intruder.next(), 'R') << "the other account could not even connect";
  EXPECT_EQ(intruder.exit_status(), 0) << "the listener answered the other account";

  start_again("after-intruder");
  ASSERT_TRUE(arrives("after-intruder"));
  std::lock_guard lock(mutex);
  for (const auto& start : starts)
    EXPECT_NE(start.args, (std::vector<std::string>{"zarn-shopdesk", "from-another-account"}))
        << "the other account's hand-over was taken";
}

TEST_F(HandOverLinux, ASilentConnectionHoldsUpNoLaterStart) {
  auto first = listen();
  ASSERT_TRUE(first);
  const auto path = socket_file();
  ASSERT_TRUE(path) << "the instance listens on a socket file";
  socklen_t length = 0;
  const auto address = address_of(path->string(), length, false);
  // One connection says nothing, another stops half-way through its hand-over.
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int slow = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(silent, reinterpret_cast<const sockaddr*>(&address), length), 0);
  ASSERT_EQ(::connect(slow, reinterpret_cast<const sockaddr*>(&address), length), 0);
  ASSERT_EQ(::send(slow, "/tmp", 4, MSG_NOSIGNAL), 4);

  // Both are still held open by this test while the next start gets through.
  start_again("past-the-silent");
  EXPECT_TRUE(arrives("past-the-silent"));

  // Each gets its time and is then closed, delivering nothing.
  for (const int held : {silent, slow}) {
    pollfd watched{held, POLLIN, 0};
    ASSERT_EQ(::poll(&watched, 1, static_cast<int>(std::chrono::milliseconds(patience).count())), 1)
        << "the listener never lets the connection go";
    char byte = 0;
    EXPECT_LE(::recv(held, &byte, 1, 0), 0) << "the listener answered";
    ::close(held);
  }
  EXPECT_EQ(received_count(), 1u);
}

TEST_F(HandOverLinux, TheSocketOfAKilledInstanceDoesNotStopTheNextStart) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  // No other thread runs here yet: the child may start its listener.
  const pid_t killed = ::fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    auto first = platform::instance::hand_over_or_listen(identifier, {}, {});
    report(ready[1], first && first->listener ? 'L' : 'E');
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, 'L');
  ::kill(killed, SIGKILL);
  ASSERT_EQ(::waitpid(killed, nullptr, 0), killed);
  ASSERT_TRUE(socket_file()) << "a killed instance leaves its socket file";

  auto next = listen();
  ASSERT_TRUE(next);
  start_again("after-the-killed");
  EXPECT_TRUE(arrives("after-the-killed"));
}

TEST_F(HandOverLinux, FoldersOpenToOtherAccountsAreNotUsed) {
  // The runtime folder other accounts can enter or own: the hand-over goes
  // to the data folder instead, and nothing is put where they can reach.
  struct Case {
    std::string name;
    bool needs_root;
    void (*open_up)(const fs::path&);
  };
  const Case cases[] = {
      {"a runtime folder open to all", false, [](const fs::path& folder) { fs::permissions(folder, fs::perms::all); }},
      {"a runtime folder of another account", true,
       [](const fs::path& folder) { ASSERT_EQ(::chown(folder.c_str(), other_account, other_account), 0); }},
  };
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    const auto planted = home.root / ("planted-" + std::to_string(&c - cases));
    fs::create_directories(planted);
    fs::permissions(planted, fs::perms::owner_all, fs::perm_options::replace);
    c.open_up(planted);
    platform_test::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", planted.string());
    {
      auto first = listen();
      ASSERT_TRUE(first) << c.name;
      EXPECT_TRUE(fs::is_empty(planted)) << c.name;
      start_again(c.name);
      EXPECT_TRUE(arrives(c.name)) << c.name;
    }
  }

  // The instance folder itself opened to others afterwards: refused, not used.
  std::optional<fs::path> path;
  {
    auto learnt = listen();
    path = socket_file();
  }
  ASSERT_TRUE(path);
  fs::permissions(path->parent_path(), fs::perms::others_all, fs::perm_options::add);
  auto refused = platform::instance::hand_over_or_listen(identifier, {}, {});
  ASSERT_FALSE(refused) << "a folder others may enter is used";
  EXPECT_EQ(refused.error().kind, platform::IoKind::PermissionDenied);
}

}  // namespace
