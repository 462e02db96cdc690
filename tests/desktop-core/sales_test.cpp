/*
 * Covers sales tasks: which dates may be asked for, when a task can be created, and what the
 * listing shows. Creation needs a live connection with the same account, subject and shop, so the
 * tests call connect first. An identical request returns the open task until that task finishes or
 * expires. Tests change status and expires_at directly in the database to reach those states.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop_core/connection.hpp"
#include "desktop_core/sales.hpp"
#include "platform/clock.hpp"
#include "temp_state.hpp"

namespace {

using desktop_core::ErrorCode;

TEST(SalesDate, WindowIsYesterdayBackThirtyDaysAtUtcPlus8) {
  // 2025-03-30 16:30 UTC is already 2025-03-31 at UTC+8.
  const std::int64_t now = platform::days_from_civil(2025, 3, 30) * 86400 + 16 * 3600 + 30 * 60;
  // Today is 2025-03-31 at UTC+8, so the newest allowed date is 03-30 and the oldest is 30 days
  // back, 03-01; 02-28 is 31 days back. The other refusals are a day that does not exist, a
  // missing leading zero, stray spaces, slashes, an empty text and a future date.
  const std::pair<const char*, bool> cases[] = {
      {"2025-03-30", true},  {"2025-03-31", false}, {"2025-03-01", true},  {"2025-02-28", false},
      {"2025-02-30", false}, {"2025-3-30", false},  {" 2025-03-30", false}, {"2025-03-30 ", false},
      {"2025/03/30", false}, {"", false},           {"2025-04-01", false},
  };
  for (const auto& [date, ok] : cases) {
    auto checked = desktop_core::check_sales_date(date, now);
    EXPECT_EQ(checked.has_value(), ok) << date;
    if (!checked) {
      EXPECT_EQ(checked.error().message(), "请选择最近 30 天内已结束的日期");
    }
  }
}

class SalesTasks : public test_support::StateFixture {
 protected:
  // Yesterday at UTC+8 as the test began: one date for the whole test, even
  // when midnight passes during it.
  static std::string yesterday_at_start() {
    const auto d = platform::civil_date_from_unix(now() - 86400, platform::utc_plus_8_seconds);
    return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
  }
  // Set once when the fixture is built. Computing it at each call could give two dates around
  // midnight, and a request meant to be identical would then create a new task.
  const std::string yesterday_ = yesterday_at_start();
  void connect(const std::string& id, const std::string& account, const std::string& shop) {
    // The values are account, label, subject, shop, dispatch flag and profile. The subject is
    // fixed to s, which the create_sales_task calls must match.
    ASSERT_TRUE(desktop_core::upsert_connection(store_.path, id, {account, "l", "s", shop, false, {}}).has_value());
  }
};

TEST_F(SalesTasks, OpenTaskIsReusedUntilItEnds) {
  connect("c1", "acc", "shop");
  auto first = desktop_core::create_sales_task(store_, "acc", "s", "shop", yesterday_);
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  auto second = desktop_core::create_sales_task(store_, "acc", "s", "shop", yesterday_);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
  // The task has ended, so the same request must now make a new one.
  exec("UPDATE sales_task SET status='succeeded'");
  auto third = desktop_core::create_sales_task(store_, "acc", "s", "shop", yesterday_);
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(*third, *first);
  // An expiry equal to the current second already counts as over, so the task no longer blocks a
  // new one although its status was not changed.
  exec("UPDATE sales_task SET expires_at=" + std::to_string(now()) + " WHERE id=" + std::to_string(*third));
  auto fourth = desktop_core::create_sales_task(store_, "acc", "s", "shop", yesterday_);
  ASSERT_TRUE(fourth.has_value());
  EXPECT_NE(*fourth, *third);
}

TEST_F(SalesTasks, NeedsALiveConnectionOfThatShop) {
  connect("c1", "acc", "shop");
  // Each row differs from the live connection in the shop or the account, and two of them leave
  // that value empty. All must give the same offline error and add no row.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"acc", "s", "other"}, {"acc", "s", ""}, {"", "s", "shop"}, {"other", "s", "shop"}};
  for (const auto& [account, subject, shop] : cases) {
    auto made = desktop_core::create_sales_task(store_, account, subject, shop, yesterday_);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message(), "当前店铺未连接，请在 Temu 后台打开该店铺");
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sales_task"), 0);
}

TEST_F(SalesTasks, ListingShowsOnlyTheSingleLiveAccount) {
  connect("c1", "acc", "shop");
  connect("c0", "", "shop");  // no account: does not count
  ASSERT_TRUE(desktop_core::create_sales_task(store_, "acc", "s", "shop", yesterday_).has_value());
  auto listed = desktop_core::list_sales_tasks(db_, now());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().status, "pending");
  // The same t is stored and passed in as the current time, so the limit is tested exactly,
  // however long the calls take.
  const auto t = now();
  exec("UPDATE sales_task SET expires_at=" + std::to_string(t + 1));
  ASSERT_EQ(desktop_core::list_sales_tasks(db_, t)->size(), 1u);
  EXPECT_EQ(desktop_core::list_sales_tasks(db_, t)->front().status, "pending");
  // One second earlier the task was pending; with expires_at equal to t it is still listed, but as
  // failed.
  exec("UPDATE sales_task SET expires_at=" + std::to_string(t));
  ASSERT_EQ(desktop_core::list_sales_tasks(db_, t)->size(), 1u);
  EXPECT_EQ(desktop_core::list_sales_tasks(db_, t)->front().status, "failed");
  // This listing was read before the expiry was changed. The checks fix id as the first JSON key
  // and units as the last, written as null when there is no value.
  EXPECT_EQ(desktop_core::json::write(desktop_core::sales_task_to_json(listed->front())).substr(0, 7), "{\"id\":1");
  EXPECT_NE(desktop_core::json::write(desktop_core::sales_task_to_json(listed->front())).find(",\"units\":null}"),
            std::string::npos);
  // With two live accounts there is no single one to show, so the listing is empty even though the
  // task still exists.
  connect("c2", "acc2", "shop");
  EXPECT_TRUE(desktop_core::list_sales_tasks(db_, now())->empty());
}

}  // namespace
