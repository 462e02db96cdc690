// The cloud state's reads of the login and the device check that long
// operations run before they write.
#include <gtest/gtest.h>

#include "cloud/cloud.hpp"

namespace {

using namespace zarn::cloud;

// Writes the session straight into the shared slot, with no request to the service. The guard goes
// at return, so the reads that follow can lock again. `deadline` is an absolute time in unix
// seconds, not a duration.
void sign_in(Cloud& cloud, std::string account, std::uint64_t deadline) {
  auto login = cloud.login_state->lock();
  ASSERT_TRUE(login);
  **login = LoginSession{.account_id = std::move(account),
                         .account_label = "*******1234",
                         .base_url = "https://api.valtmoren.example/api/multistore_api",
                         .token = "t",
                         .user_base_url = "https://api.valtmoren.example/user",
                         .check_deadline = deadline};
}

// The guard wraps the counter itself, so the double dereference reaches the number. It is released
// on return, before the caller reads the state.
void advance_generation(Cloud& cloud) {
  auto device = lock_device_state(cloud);
  ASSERT_TRUE(device);
  ++**device;
}

TEST(CloudLogin, AnExpiredLoginReadsAsSignedOutButStaysInTheSlot) {
  auto cloud = new_cloud("/tmp/state.sqlite3");
  const auto now = *unix_now();
  sign_in(cloud, "42", now + 600);
  EXPECT_EQ(*login_owner_key(cloud), "https://api.valtmoren.example/api/multistore_api|42");
  EXPECT_EQ(**current_account_id(cloud), "42");

  // A deadline equal to the current second already counts as expired: the login must end strictly
  // later than now.
  sign_in(cloud, "42", now);
  EXPECT_FALSE(*current_login(cloud));
  EXPECT_EQ(login_owner_key(cloud).error(), "请先登录Valtmoren跨境工具箱。");
  EXPECT_TRUE((*cloud.login_state->lock())->has_value());
}

TEST(CloudLogin, ClonesShareLoginGenerationAndGates) {
  auto cloud = new_cloud("/tmp/state.sqlite3");
  auto clone = clone_cloud_state(cloud);
  // The login and the generation are both written after the clone was taken, so the clone can only
  // show them by sharing the state.
  sign_in(cloud, "7", *unix_now() + 600);
  advance_generation(cloud);
  EXPECT_EQ(**current_account_id(clone), "7");
  EXPECT_EQ(**lock_device_state(clone), 1u);
  EXPECT_EQ(clone.read_gate.in_flight, cloud.read_gate.in_flight);
  EXPECT_EQ(cloud.read_gate.limit, 2u);
  EXPECT_EQ(cloud.write_gate.limit, 1u);
}

TEST(DeviceUnchanged, EachChangeHasItsText) {
  struct Case {
    std::string name;
    bool signed_in;
    std::string account;
    bool advanced;
    std::optional<std::string> text;
  };
  // Each case is checked against generation 0 and account 42. An advanced generation under the
  // same login has its own text, while a missing or different login gets the one that mentions the
  // account.
  const Case cases[] = {
      {"unchanged", true, "42", false, std::nullopt},
      {"generation advanced", true, "42", true, "设备授权已变更，请刷新确认操作结果。"},
      {"signed out", false, "42", false, "设备授权或账号已变更，请刷新确认操作结果。"},
      {"other account", true, "43", false, "设备授权或账号已变更，请刷新确认操作结果。"},
  };
  for (const auto& c : cases) {
    auto cloud = new_cloud("/tmp/state.sqlite3");
    if (c.signed_in) sign_in(cloud, c.account, *unix_now() + 600);
    if (c.advanced) advance_generation(cloud);
    auto checked = ensure_device_unchanged(cloud, 0, "42");
    if (c.text)
      EXPECT_EQ(checked.error(), *c.text) << c.name;
    else
      EXPECT_TRUE(checked) << c.name;
  }
}

TEST(BrokenLock, AHolderLeftByAnExceptionBreaksTheLockForGood) {
  auto cloud = new_cloud("/tmp/state.sqlite3");
  try {
    // The guard is destroyed while the exception unwinds, which marks the lock as broken. Later
    // callers get an error instead of a state that may be half changed.
    auto device = lock_device_state(cloud);
    ASSERT_TRUE(device);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(lock_device_state(cloud).error(), "无法读取设备授权状态。");
  EXPECT_EQ(ensure_device_unchanged(cloud, 0, "42").error(), "无法读取设备授权状态。");
}

}  // namespace
