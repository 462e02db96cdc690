// A signed-in-able cloud over a temporary data folder and the fake cloud,
// with the wall clock pinned: what the login and device tests share.
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <memory>

#include "cloud/device.hpp"
#include "cloud/login.hpp"
#include "cloud_fixture.hpp"
#include "desktop_core/secret.hpp"
#include "desktop_core/state.hpp"
#include "platform/file.hpp"
#include "platform/path_text.hpp"
#include "profiles/browser_profiles.hpp"

namespace cloud_test {

using namespace zarn::cloud;
using Ordered = nlohmann::ordered_json;

// The pinned wall clock in Unix seconds. Tests write deadlines and expiries as offsets from it.
constexpr std::uint64_t t0 = 1'800'000'000;
constexpr std::string_view login_path = "/api/tool_api/user/login";
constexpr std::string_view user_info_path = "/api/tool_api/user/getUserInfo";
constexpr std::string_view shops_path = "/api/multistore_api/v1/temu-multistore/shops";
constexpr std::string_view token = "tok-7c1d9e0a55b24f0e";
constexpr std::string_view device_token = "dev-7f6e5d4c3b2a19087f6e5d4c3b2a19087f6e5d4c";

// The id is taken as JSON, so a test can script an id of any type or value, such as the 0 that a
// sign-in must refuse.
inline fake_cloud::Reply user_info(Ordered user_id) { return fake_cloud::json({{"code", 0}, {"data", {{"userId", user_id}}}}); }
inline fake_cloud::Reply code_reply(int code) { return fake_cloud::json({{"code", code}}); }

// Counts the rows over a separate read-only connection, so a missing database isn't created by
// looking. The result is -1 when the query can't run, for instance on a missing table, which keeps
// that case apart from an empty table's 0.
inline std::int64_t row_count(const std::filesystem::path& db, std::string_view table) {
  sqlite3* h = nullptr;
  sqlite3_open_v2(platform::path_to_utf8(db).c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  std::int64_t n = -1;
  // A table name can't be bound as a parameter, so it is joined into the text.
  const auto sql = "SELECT count(*) FROM " + std::string(table);
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    n = sqlite3_column_int64(s, 0);
  // The statement goes first: sqlite3_close refuses to close a connection that still has one open.
  sqlite3_finalize(s);
  sqlite3_close(h);
  return n;
}

// A managed browser profile of `owner` in the profile store beside the state
// database `store`.
inline void add_browser_profile(const std::filesystem::path& store, const std::string& owner,
                                const std::string& profile) {
  const auto profiles = zarn::app::browser_profiles_state(store.parent_path());
  auto db = zarn::app::open_browser_profiles_db(profiles);
  // A failed ASSERT leaves only this helper. The calling test goes on unless it checks for the
  // failure.
  ASSERT_TRUE(db.has_value());
  auto insert = db->prepare(
      "INSERT INTO browser_profile(browser,account_label,account_blob,password_blob,owner_key,profile_id) "
      "VALUES ('chrome','',x'',x'',:owner,:profile)");
  ASSERT_TRUE(insert && insert->bind_named({{":owner", owner}, {":profile", profile}}));
  ASSERT_TRUE(insert->step().has_value());
}

// Replaces the whole content: the file is created if missing and emptied if present.
inline platform::OpenOptions write_new() {
  platform::OpenOptions options;
  options.write = true;
  options.create = true;
  options.truncate = true;
  return options;
}

// The state is the database at `store` and the `cloud` built over it. A test can replace `cloud`
// with a new one over the same store to act as a restarted program: what was saved on disk stays,
// what was held in memory is gone.
class LoginTest : public CloudTest {
 protected:
  void SetUp() override {
    // The base class comes first because everything below lives in its folder. The database has to
    // exist before a cloud is built over it.
    CloudTest::SetUp();
    test_support::set_env("XDG_CONFIG_HOME", (folder / "config").string());
    store = state_path_in(folder);
    std::filesystem::create_directories(store.parent_path());
    ASSERT_TRUE(desktop_core::open_state_database(store).has_value());
    cloud = std::make_unique<Cloud>(new_cloud(store));
    set_test_clock(t0);
  }
  void TearDown() override {
    // Lifts the pin so that the next test doesn't start with this one's time.
    set_test_clock(std::nullopt);
    CloudTest::TearDown();
  }

  // Where the state database lives. A test whose other programs find it on
  // their own puts it where they look.
  virtual std::filesystem::path state_path_in(const std::filesystem::path& scratch) {
    return scratch / "data" / "state.sqlite3";
  }

  void script_sign_in(Ordered user_id = 42) {
    fake.script("POST", std::string(login_path), fake_cloud::json({{"code", 0}, {"data", {{"token", token}}}}));
    fake.script("GET", std::string(user_info_path), user_info(user_id));
  }
  // Goes through the real login, then clears the journal and the log so that a test counts only
  // its own requests and lines.
  void sign_in() {
    script_sign_in();
    ASSERT_TRUE(login_with_phone(*cloud, "production", "13800005678", "pw", "").has_value());
    fake.reset();
    log.clear();
  }
  // Writes the row directly, so the cloud's generation doesn't move. The UPDATE needs an existing
  // row, hence the ensure call first, and the token is stored protected, as the readers expect it.
  void store_device_token(std::string_view account = "42") {
    auto db = ensure_desktop_cloud_row(store);
    ASSERT_TRUE(db.has_value());
    auto blob = desktop_core::protect_with_dpapi(device_token);
    ASSERT_TRUE(blob.has_value());
    auto update = db->prepare("UPDATE desktop_cloud SET base_url=:base, account_id=:account, token=:token WHERE id=1");
    ASSERT_TRUE(update.has_value());
    ASSERT_TRUE(update->bind_named({{":base", multistore_base()}, {":account", account}, {":token", *blob}}));
    ASSERT_TRUE(update->step().has_value());
  }
  // Writes only the file, as an earlier run would have left it. The cloud itself stays signed out.
  void save_login(std::string account = "42") {
    ASSERT_TRUE(write_saved_login(store, {"production", std::move(account), "*******5678", std::string(token)}));
  }
  bool saved_file_exists() const { return std::filesystem::exists(saved_login_path(store)); }
  std::uint64_t generation() const { return **lock_device_state(*cloud); }
  // Copies the login out of its slot as it stands, without looking at the deadline.
  std::optional<LoginSession> held() const { return **cloud->login_state->lock(); }

  std::filesystem::path store;
  std::unique_ptr<Cloud> cloud;
};

}  // namespace cloud_test
