// The session's log-in pre-fill: every guard in front of the consumption,
// and what is lost once the request was consumed. Due requests are arranged
// by writing their times into the row, not by waiting.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "desktop_core/browser_login.hpp"
#include "desktop_core/profile_database.hpp"
#include "desktop_core/secret.hpp"
#include "dispatch_rows.hpp"
#include "native_host/prefill.hpp"
#include "same_second.hpp"

namespace dispatch_test {
namespace {

namespace dc = desktop_core;
using dc::json::Value;

// This id links the profile row, the pre-fill request, the plug-in port and the session; a guard
// that compares them relies on all four agreeing.
constexpr std::string_view profile = "6f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c88";

// Gives the digits for an SQL blob literal. DPAPI output depends on the Windows account or
// machine, so the blobs are made at run time. The padding to two digits matters: byte 10 must
// become 0a, or the literal would have an odd length.
std::string hex_of(std::string_view secret) {
  const auto blob = dc::protect_with_dpapi(secret);
  std::string hex;
  for (const auto byte : blob.value()) hex += fmt::format("{:02x}", byte);
  return hex;
}

// Two databases take part: the state store with the plug-in ports, reached through exec, and the
// profile database, reached through profiles_exec. arrange() fills both so that
// take_login_prefill(session()) would succeed, and a test then spoils one condition. Counting the
// remaining requests tells whether the call stopped before or after consuming the request.
class PrefillTest : public DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    // Holding this lock is what makes the desktop count as running, so it is kept for the whole
    // test.
    auto lock = dc::acquire_desktop_lock(store_.path);
    ASSERT_TRUE(lock.has_value());
    lock_.emplace(std::move(*lock));
    // The path is made of the profile's row id and revision, 12 and 3, and must match the row that
    // arrange() inserts.
    folder_ = dc::profile_root_path(store_.path) / "12" / "3";
    std::filesystem::create_directories(folder_);
    auto db = dc::sql::Connection::open(dc::profile_database_path(store_.path),
                                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 5000);
    ASSERT_TRUE(db.has_value());
    profiles_ = std::move(*db);
    ASSERT_TRUE(dc::create_browser_login_tables(profiles_));
    profiles_exec(
        "CREATE TABLE browser_profile(id INTEGER PRIMARY KEY, profile_revision INTEGER NOT NULL, "
        "browser TEXT NOT NULL, profile_id TEXT NOT NULL UNIQUE, owner_key TEXT, account_blob BLOB, "
        "password_blob BLOB)");
  }

  // A failed assertion leaves only this helper; the calling test goes on.
  void profiles_exec(const std::string& sql) {
    auto done = profiles_.exec(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().debug();
  }

  // Profile 12 at revision 3 with its credentials, one live port, and a
  // request that is due now.
  void arrange(const std::string& account) {
    reset_rows();
    profiles_exec("DELETE FROM browser_profile; DELETE FROM browser_prefill_request");
    profiles_exec(fmt::format("INSERT INTO browser_profile VALUES(12,3,'chrome','{}','owner-1',x'{}',x'{}')", profile,
                              hex_of(account), hex_of("pw-秘密")));
    // Ready from the current second and open for 27 more. The owner equals the profile row's
    // owner_key, and the third value comes back as the question's requestId.
    profiles_exec(fmt::format(
        "INSERT INTO browser_prefill_request VALUES('{}','owner-1','0b6e4a0c-2f7d-4d5e-9a1b-3c4d5e6f7a8b',"
        "unixepoch(),unixepoch()+27)",
        profile));
    add_plugin_port("conn-1", std::string(profile), 0);
  }

  // Returns -1 when the count cannot be read, which matches neither expected value, 0 or 1. EXPECT
  // is used because ASSERT cannot return from a function with a result.
  std::int64_t requests() {
    auto select = profiles_.prepare("SELECT count(*) FROM browser_prefill_request");
    EXPECT_TRUE(select && select->step().value_or(false));
    return select ? select->column_int64(0).value_or(-1) : -1;
  }

  native_host::SessionContext session() const {
    return {store_.path, "conn-1", {folder_, 1, 0}, {std::string(profile), "chrome"}};
  }

  // Optional so that a case can release the lock and take it again.
  std::optional<dc::DesktopLock> lock_;
  std::filesystem::path folder_;
  dc::sql::Connection profiles_;
};

TEST_F(PrefillTest, DueRequestBecomesTheQuestionOnce) {
  // With or without the +86 prefix, the number must give the same question, with the country code
  // split off.
  for (const std::string account : {"+8613800138000", "13800138000"}) {
    SCOPED_TRACE(account);
    const auto question = test_support::same_second([&](std::int64_t) {
      arrange(account);
      return native_host::take_login_prefill(session());
    });
    ASSERT_TRUE(question.has_value());
    EXPECT_EQ(dc::json::write(*question),
              R"({"action":"PREFILL_TEMU_LOGIN","data":{"countryCode":"+86","password":"pw-秘密","phoneNumber":"13800138000"},"requestId":"0b6e4a0c-2f7d-4d5e-9a1b-3c4d5e6f7a8b","type":"query_request"})");
    EXPECT_EQ(requests(), 0);
    // The first call deleted the request, so an immediate second call finds nothing.
    EXPECT_FALSE(native_host::take_login_prefill(session()).has_value());
  }
}

TEST_F(PrefillTest, GuardsInFrontKeepTheRequestAndLaterFailuresLoseIt) {
  struct Case {
    const char* name;
    std::string account = "+8613800138000";
    std::string arrange_profiles = {};
    std::string arrange_state = {};
    bool stop_desktop = false;
    // True when a guard stops the call before the request is consumed, false when the failure
    // comes afterwards and the request is gone.
    bool kept;
  };
  // Both time limits are tested at their edge: ready one second from now is too early, and
  // expiring at the current second is too late. A second live port for the same profile also
  // blocks the hand-out. The last three cases pass all guards and fail on the credentials.
  const Case cases[] = {
      {.name = "not ready yet", .arrange_profiles = "UPDATE browser_prefill_request SET ready_at=unixepoch()+1",
       .kept = true},
      {.name = "expired", .arrange_profiles = "UPDATE browser_prefill_request SET expires_at=unixepoch()",
       .kept = true},
      {.name = "owner changed since scheduling", .arrange_profiles = "UPDATE browser_profile SET owner_key='owner-2'",
       .kept = true},
      {.name = "folder now of another revision", .arrange_profiles = "UPDATE browser_profile SET profile_revision=4",
       .kept = true},
      {.name = "profile of another browser kind", .arrange_profiles = "UPDATE browser_profile SET browser='edge'",
       .kept = true},
      {.name = "connected twice",
       .arrange_state = fmt::format("INSERT INTO desktop_plugin_query_port VALUES('conn-2','{}',strftime('%s','now'))",
                                    profile),
       .kept = true},
      {.name = "port no longer live", .arrange_state = "UPDATE desktop_plugin_query_port SET last_seen=last_seen-16",
       .kept = true},
      {.name = "desktop not running", .stop_desktop = true, .kept = true},
      {.name = "account is no mobile number", .account = "seller@example.com", .kept = false},
      {.name = "password unreadable", .arrange_profiles = "UPDATE browser_profile SET password_blob=x'00'",
       .kept = false},
      {.name = "password missing", .arrange_profiles = "UPDATE browser_profile SET password_blob=NULL", .kept = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fixed second, the request that is ready at the next one could become due before
    // the call.
    const auto [question, left] = test_support::same_second([&](std::int64_t) {
      arrange(c.account);
      if (!c.arrange_profiles.empty()) profiles_exec(c.arrange_profiles);
      if (!c.arrange_state.empty()) exec(c.arrange_state);
      if (c.stop_desktop) lock_.reset();
      auto outcome = native_host::take_login_prefill(session());
      // Taken again at once, so that later cases do not fail merely for a missing lock.
      if (!lock_) lock_.emplace(std::move(dc::acquire_desktop_lock(store_.path).value()));
      return std::pair(std::move(outcome), requests());
    });
    EXPECT_FALSE(question.has_value());
    EXPECT_EQ(left, c.kept ? 1 : 0);
  }
}

TEST_F(PrefillTest, MissingProfileDatabaseIsNothingToDo) {
  // Replacing the connection closes the file, which Windows would otherwise refuse to delete.
  profiles_ = dc::sql::Connection();
  std::filesystem::remove(dc::profile_database_path(store_.path));
  EXPECT_FALSE(native_host::take_login_prefill(session()).has_value());
  // The call must not create an empty database while looking for a request.
  EXPECT_FALSE(std::filesystem::exists(dc::profile_database_path(store_.path)));
}

}  // namespace
}  // namespace dispatch_test
