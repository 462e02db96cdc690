// The desktop lock as both programs see it: the driver plays the desktop,
// hosts probe whether it runs.
#include <atomic>
#include <thread>

#include "blackbox_fixture.hpp"

namespace blackbox {
namespace {

const std::string ping_a = R"({"version":1,"type":"ping","subjectId":"A"})";
const std::string running = ok_reply(nullptr);
const std::string not_running = error_reply("请先启动桌面客户端");

TEST_F(HostTest, SecondDesktopIsRefusedWhileTheFirstRuns) {
  auto holder = hold_lock();
  for (auto command : {std::vector<std::string>{"hold-lock"}, std::vector<std::string>{"lock-cycle", "1"}}) {
    auto second = driver(command);
    EXPECT_EQ(second.error(), "桌面客户端已在运行") << second.line;
    EXPECT_EQ(second.exit, 1);
  }
  auto host = start_host();
  EXPECT_EQ(exchange(host, ping_a), running);
}

// Kills a process the test does not own as a child, whatever happens.
struct KillOnExit {
  int pid = -1;
  ~KillOnExit() { peers::kill_process(pid, peers::Signal::Kill); }
};

struct HolderEnd {
  std::string name;
  bool killed;        // SIGKILL; otherwise its input closes and it exits
  bool spawns_child;  // it started a long-lived program, as the desktop starts browsers
};

class LockReleased : public HostTest, public ::testing::WithParamInterface<HolderEnd> {};

TEST_P(LockReleased, WhenTheHolderEndsAndANewDesktopStarts) {
  auto holder = hold_lock(GetParam().spawns_child ? std::vector<std::string>{"--spawn-child"}
                                                  : std::vector<std::string>{});
  KillOnExit child;
  if (GetParam().spawns_child) {
    ASSERT_TRUE(holder.held["childPid"].is_number_integer()) << holder.held;
    child.pid = holder.held["childPid"].get<int>();
  }
  auto host = start_host();
  EXPECT_EQ(exchange(host, ping_a), running);

  if (GetParam().killed) {
    holder.process.kill(peers::Signal::Kill);
  } else {
    holder.process.close_stdin();
  }
  auto code = holder.process.wait();
  ASSERT_TRUE(code);
  if (!GetParam().killed) {
    EXPECT_EQ(*code, 0);
  }
  if (GetParam().spawns_child) {
    EXPECT_TRUE(peers::process_alive(child.pid));
  }

  EXPECT_EQ(exchange(host, ping_a), not_running);
  auto next = hold_lock();
  EXPECT_EQ(exchange(host, ping_a), running);
}

INSTANTIATE_TEST_SUITE_P(Holders, LockReleased,
                         ::testing::Values(HolderEnd{"Exits", false, false}, HolderEnd{"Killed", true, false},
                                           HolderEnd{"ExitsLeavingChild", false, true},
                                           HolderEnd{"KilledLeavingChild", true, true}),
                         ByName());

// Hosts probe all the time; a desktop starting meanwhile must never be told
// that another desktop runs.
TEST_F(HostTest, ProbingHostsNeverMakeAStartingDesktopFail) {
  constexpr int host_count = 4;
  std::vector<peers::FakeExtension> hosts;
  for (int i = 0; i < host_count; ++i) {
    hosts.push_back(start_host());
    ASSERT_EQ(exchange(hosts.back(), ping_a), not_running);
  }

  std::atomic<bool> stop{false};
  std::atomic<int> probes{0};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> pingers;
  for (auto& host : hosts) {
    pingers.emplace_back([&] {
      while (!stop) {
        auto reply = exchange(host, ping_a);
        if (reply != running && reply != not_running) {
          ++unexpected;
          break;
        }
        ++probes;
      }
    });
  }

  // Rounds of start-ups until many probes fell within them, however fast
  // either side is.
  int overlapping = 0;
  for (int round = 0; round < 100 && (round < 5 || overlapping < 2000); ++round) {
    int before = probes;
    auto cycle = driver({"lock-cycle", "1000"});
    overlapping += probes - before;
    EXPECT_EQ(cycle.line, R"({"ok":true,"cycles":1000})") << "round " << round;
    if (cycle.line != R"({"ok":true,"cycles":1000})") break;
  }
  stop = true;
  for (auto& pinger : pingers) pinger.join();
  EXPECT_EQ(unexpected, 0);
  for (auto& host : hosts) {
    host.close_stdin();
    EXPECT_EQ(host.wait(), 0);
  }
}

}  // namespace
}  // namespace blackbox
