// The single-instance rules as both systems keep them: the global guard
// and the hand-over of a second start.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/instance.hpp"
#include "headless_app.hpp"
#include "temp_state.hpp"

namespace {

using namespace platform;

// Takes the same name twice within one process and looks at what the second taker gets: a refusal
// from the guard, or a hand-over of its arguments to the first one's listener.
TEST(GlobalGuard, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  const auto name = zarn::testing::private_guard_name();
  {
    auto first = instance::GlobalGuard::acquire(name);
    ASSERT_TRUE(first);
    auto second = instance::GlobalGuard::acquire(name);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, IoKind::AlreadyExists);
  }
  // The first guard was destroyed at the end of the block, which frees the name.
  EXPECT_TRUE(instance::GlobalGuard::acquire(name));
}

TEST(HandOver, ASecondStartPassesItsArgumentsAndFolder) {
  // The hand-over keeps its files in the user's folders: this test's own.
  test_support::TempHome home;
  // With the variable unset, it can't lead the hand-over to a folder outside this home.
  test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  const auto identifier = zarn::testing::private_guard_name();
  // Declared before the listener, so that these outlive the callback that uses them.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<instance::SecondStart> starts;
  auto first = instance::hand_over_or_listen(identifier, {.args = {"a"}, .cwd = "/"}, [&](instance::SecondStart s) {
    std::lock_guard lock(mutex);
    starts.push_back(std::move(s));
    arrived.notify_all();
  });
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->listener);

  // The empty last argument must arrive as an argument of its own.
  auto second = instance::hand_over_or_listen(identifier, {.args = {"zarn-shopdesk", "--tray", ""}, .cwd = "/tmp"}, {});
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->listener);

  std::unique_lock lock(mutex);
  // The predicate also covers a start that arrived before this wait began.
  arrived.wait(lock, [&] { return !starts.empty(); });
  EXPECT_EQ(starts[0].cwd, "/tmp");
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{"zarn-shopdesk", "--tray", ""}));
}

}  // namespace
