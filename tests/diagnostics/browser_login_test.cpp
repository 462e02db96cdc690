/*
 * Exercises one-time login tickets and prefill requests, which live in the same SQLite database as
 * the browser profiles. The fixture seeds one profile row with DPAPI-protected credentials; the
 * tests then issue, redeem, schedule, consume, claim or clear through the library. Outcomes are
 * checked on two sides, by the returned value or failure and by plain SQL on the tables. Bounds
 * are absolute seconds taken from the database's own unixepoch(), so the tests and the stored rows
 * share one clock. A table test at the end covers the mobile number normaliser, which needs no
 * database.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "desktop_core/browser_login.hpp"
#include "desktop_core/profile_database.hpp"
#include "desktop_core/secret.hpp"
#include "platform/crypto.hpp"
#include "same_second.hpp"
#include "shopdesk/build_settings.hpp"
#include "temp_state.hpp"

namespace {

using desktop_core::LoginClaimFailure;
using desktop_core::sql::Connection;

constexpr std::string_view profile = "6f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c88";
constexpr std::string_view owner = "owner-1";

// Protects the secret and writes the bytes as an SQL blob literal, two hex digits each: bytes 0a
// ff become x'0aff'. If protection fails, the expectation is recorded and the literal is x'', an
// empty blob.
std::string blob_literal(std::string_view secret) {
  auto blob = desktop_core::protect_with_dpapi(secret);
  EXPECT_TRUE(blob.has_value());
  std::string hex = "x'";
  for (std::uint8_t byte : blob.value_or(std::vector<std::uint8_t>{})) hex += fmt::format("{:02x}", byte);
  return hex + "'";
}

// GoogleTest builds a new fixture object for each test, so profiles_ is opened afresh each time.
// CREATE TABLE has no IF NOT EXISTS, so SetUp needs a database without a browser_profile table.
class BrowserLoginTest : public test_support::StateFixture {
 protected:
  void SetUp() override {
    // Must come first: the database path below is derived from store_, which the base class
    // supplies.
    StateFixture::SetUp();
    auto db = Connection::open(desktop_core::profile_database_path(store_.path),
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 5000);
    ASSERT_TRUE(db.has_value());
    profiles_ = std::move(*db);
    run("CREATE TABLE browser_profile(id INTEGER PRIMARY KEY, profile_revision INTEGER NOT NULL, "
        "browser TEXT NOT NULL, profile_id TEXT NOT NULL UNIQUE, owner_key TEXT, account_blob BLOB, "
        "password_blob BLOB)");
    // The blob literals bring their own x'..' quoting, which is why the last two placeholders
    // stand without quotes.
    run(fmt::format("INSERT INTO browser_profile VALUES(12,3,'chrome','{}','{}',{},{})", profile, owner,
                    blob_literal("+8613800138000"), blob_literal("pw-秘密")));
  }

  // A failing ASSERT leaves only this helper. The test is marked as failed, but the caller goes on
  // with its next line.
  void run(const std::string& sql) {
    auto done = profiles_.exec(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().debug();
  }
  // Reads the first column of the first row, so the SQL must yield at least one row; a count(*)
  // query always does. A column that gives no integer comes back as -1.
  std::int64_t number(const std::string& sql) {
    auto stmt = profiles_.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    return stmt->column_int64(0).value_or(-1);
  }
  // Uses SQLite's clock because the tests also write unixepoch() straight into the expiry and
  // ready columns.
  std::int64_t db_now() { return number("SELECT unixepoch()"); }

  // The bound is a point in time in Unix seconds, not a duration. A refusal is recorded as a test
  // failure and yields an empty string.
  std::string issue(std::int64_t bound) {
    auto ticket = desktop_core::issue_login_ticket(profiles_, owner, profile, bound);
    EXPECT_TRUE(ticket.has_value()) << ticket.error();
    return ticket.value_or("");
  }

  Connection profiles_;
};

TEST_F(BrowserLoginTest, TicketIsRedeemedOnceForTheDecryptedCredentials) {
  // The second may tick over while the ticket is issued, so the clock is read on both sides and
  // the expiry is checked against a range.
  const std::int64_t before = db_now();
  const std::string ticket = issue(before + 600);
  const std::int64_t after = db_now();

  // Canonical version-4 text; only its digest is stored.
  ASSERT_EQ(ticket.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 holds the version digit and index 19 the variant digit,
  // which is 8, 9, a or b.
  EXPECT_EQ(ticket[14], '4');
  EXPECT_NE(std::string_view("89ab").find(ticket[19]), std::string_view::npos);
  EXPECT_TRUE(std::none_of(ticket.begin(), ticket.end(), [](char c) { return std::isupper(c) != 0; }));
  // The digest is taken over the 36 text characters, hyphens included, not over the 16 bytes they
  // spell.
  const auto digest = platform::sha256({reinterpret_cast<const std::uint8_t*>(ticket.data()), ticket.size()});
  std::string hex;
  // SQLite's hex() returns capitals and the comparison is case-sensitive, so the digits must be
  // upper case here.
  for (std::uint8_t byte : digest) hex += fmt::format("{:02X}", byte);
  // hex() would give the same digits for a TEXT value with these bytes; typeof pins the column to
  // a real blob.
  EXPECT_EQ(number("SELECT count(*) FROM browser_login_ticket WHERE hex(digest)='" + hex + "' AND profile_id='" +
                   std::string(profile) + "' AND owner_key='owner-1' AND typeof(digest)='blob'"),
            1);
  EXPECT_EQ(number("SELECT count(*) FROM browser_login_ticket WHERE instr(CAST(digest AS TEXT),'" + ticket +
                   "')>0 OR instr(profile_id,'" + ticket + "')>0"),
            0);
  const std::int64_t expires = number("SELECT expires_at FROM browser_login_ticket");
  // The bound allowed 600 seconds, but the lifetime is capped at 120. With before = 1000 and after
  // = 1001, an expiry of 1120 or 1121 passes.
  EXPECT_GE(expires, before + 120);
  EXPECT_LE(expires, after + 120);

  // In capitals the ticket still counts as well formed, but its digest differs and no row matches.
  // This runs before the real redeem, which also shows that a miss does not use up the stored
  // ticket.
  std::string upper = ticket;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  auto shouted = desktop_core::redeem_login_ticket(profiles_, upper);
  ASSERT_FALSE(shouted);
  EXPECT_EQ(shouted.error(), LoginClaimFailure::TicketUnknown);

  auto credentials = desktop_core::redeem_login_ticket(profiles_, ticket);
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ(credentials->account, "+8613800138000");  // as stored, not normalised
  EXPECT_EQ(credentials->password, "pw-秘密");
  // Redeeming deletes the row, so a second try cannot be told from a ticket that never existed.
  EXPECT_EQ(number("SELECT count(*) FROM browser_login_ticket"), 0);

  auto again = desktop_core::redeem_login_ticket(profiles_, ticket);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), LoginClaimFailure::TicketUnknown);
}

TEST_F(BrowserLoginTest, TicketLifetimeFollowsTheExpiryBound) {
  // A bound equal to the current second already counts as expired.
  const std::int64_t now = db_now();
  auto refused = desktop_core::issue_login_ticket(profiles_, owner, profile, now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), desktop_core::login_expired_text);

  // Here the bound is nearer than the 120-second cap and wins: at now = 1000 the ticket expires at
  // 1010, not 1120.
  issue(now + 10);
  EXPECT_EQ(number("SELECT expires_at FROM browser_login_ticket"), now + 10);
}

TEST_F(BrowserLoginTest, NewTicketReplacesTheProfilesOldOne) {
  const std::string first = issue(db_now() + 600);
  const std::string second = issue(db_now() + 600);
  // A profile has at most one live ticket. Issuing the second dropped the first, although the
  // first was neither used nor expired.
  EXPECT_EQ(number("SELECT count(*) FROM browser_login_ticket"), 1);
  auto old = desktop_core::redeem_login_ticket(profiles_, first);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), LoginClaimFailure::TicketUnknown);
  EXPECT_TRUE(desktop_core::redeem_login_ticket(profiles_, second));
}

TEST_F(BrowserLoginTest, AnotherOwnerKeyWritesNothing) {
  const std::int64_t bound = db_now() + 600;
  auto ticket = desktop_core::issue_login_ticket(profiles_, "owner-2", profile, bound);
  auto prefill = desktop_core::schedule_login_prefill(profiles_, "owner-2", profile, bound);
  ASSERT_FALSE(ticket);
  ASSERT_FALSE(prefill);
  EXPECT_EQ(ticket.error(), desktop_core::login_expired_text);
  EXPECT_EQ(prefill.error(), desktop_core::login_expired_text);
  // Adding the two counts checks both tables in one query. The query can only be prepared if both
  // exist, so the refused calls must still have created them.
  EXPECT_EQ(number("SELECT (SELECT count(*) FROM browser_login_ticket)+(SELECT count(*) FROM browser_prefill_request)"),
            0);
}

TEST_F(BrowserLoginTest, MalformedTicketNeverTouchesTheDatabase) {
  // Another connection holds the write lock: any statement would wait, then fail.
  auto other = Connection::open(desktop_core::profile_database_path(store_.path), SQLITE_OPEN_READWRITE, 5000);
  ASSERT_TRUE(other.has_value());
  // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  auto impatient = Connection::open(desktop_core::profile_database_path(store_.path), SQLITE_OPEN_READWRITE, 50);
  ASSERT_TRUE(impatient.has_value());

  // Each text breaks the format in its own way: right length but no UUID, version digit 1, one
  // digit short, no hyphens, and braces around a text that is one digit short.
  for (std::string_view ticket : {"not-a-uuid-but-exactly-36-chars-long", "6f1c2a3e-8d4b-1c7a-9e21-0b5d3f6a7c88",
                                  "6f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c8", "6f1c2a3e8d4b4c7a9e210b5d3f6a7c88",
                                  "{6f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c8}"}) {
    SCOPED_TRACE(ticket);
    auto redeemed = desktop_core::redeem_login_ticket(*impatient, ticket);
    ASSERT_FALSE(redeemed);
    EXPECT_EQ(redeemed.error(), LoginClaimFailure::MalformedTicket);
  }
  // The counter-check: a well-formed ticket on the same connection does run into the lock. The
  // MalformedTicket answers above were therefore given before any SQL that needs it.
  auto well_formed = desktop_core::redeem_login_ticket(*impatient, "6f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c88");
  ASSERT_FALSE(well_formed);
  EXPECT_EQ(well_formed.error(), LoginClaimFailure::Database);
  ASSERT_TRUE(other->exec("ROLLBACK"));
}

TEST_F(BrowserLoginTest, TicketsThatNoLongerResolveStay) {
  struct Case {
    const char* what;
    const char* change;
  };
  // A ticket is valid only while expires_at lies after the current second: with both at 1000 it is
  // refused.
  for (const Case& c : {Case{"expires this second", "UPDATE browser_login_ticket SET expires_at=unixepoch()"},
                        Case{"profile changed owner", "UPDATE browser_profile SET owner_key='owner-2'"}}) {
    SCOPED_TRACE(c.what);
    // Issuing needs the row to belong to owner-1, so the owner is put back before each round,
    // whatever the previous change did.
    run("UPDATE browser_profile SET owner_key='owner-1'");
    const std::string ticket = issue(db_now() + 600);
    run(c.change);
    auto redeemed = desktop_core::redeem_login_ticket(profiles_, ticket);
    ASSERT_FALSE(redeemed);
    EXPECT_EQ(redeemed.error(), LoginClaimFailure::TicketUnknown);
    // The refused ticket stays in the table. In the next round, issuing replaces it, so the count
    // is 1 again.
    EXPECT_EQ(number("SELECT count(*) FROM browser_login_ticket"), 1);
    // A refused redeem must close its transaction, or the next one on this shared connection could
    // not begin.
    EXPECT_FALSE(profiles_.in_transaction());
  }
}

// Unlike a ticket that does not resolve, one that matched is spent even if decryption then fails.
// A retry needs a new ticket.
TEST_F(BrowserLoginTest, UndecryptableCredentialLosesTheTicket) {
  const std::string ticket = issue(db_now() + 600);
  run("UPDATE browser_profile SET password_blob=x'00010203'");
  auto redeemed = desktop_core::redeem_login_ticket(profiles_, ticket);
  ASSERT_FALSE(redeemed);
  EXPECT_EQ(redeemed.error(), LoginClaimFailure::CredentialUnreadable);
  EXPECT_EQ(number("SELECT count(*) FROM browser_login_ticket"), 0);
}

TEST_F(BrowserLoginTest, ClaimNeedsTheLoginAddressTheDesktopAndTheDatabase) {
  const std::string ticket = issue(db_now() + 600);
  const std::string url(shopdesk::build::seller_login_url);
  std::string shouting = url;
  std::transform(shouting.begin(), shouting.end(), shouting.begin(),
                 [](char c) { return static_cast<char>(std::toupper(c)); });
  // The address must match exactly; a trailing slash, other letter case or an empty text is
  // refused. No desktop lock is held yet, so this result also shows that the address is checked
  // before the running desktop.
  for (const std::string& other : {url + "/", shouting, std::string()}) {
    auto claimed = desktop_core::claim_browser_login(store_.path, ticket, other);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error(), LoginClaimFailure::LoginUrlMismatch);
  }

  auto not_running = desktop_core::claim_browser_login(store_.path, ticket, url);
  ASSERT_FALSE(not_running);
  EXPECT_EQ(not_running.error(), LoginClaimFailure::DesktopNotRunning);

  // The lock has to stay in scope to the end, because the last claim must get past the desktop
  // check as well. The refusals above left the ticket intact, so it can be claimed now.
  auto lock = desktop_core::acquire_desktop_lock(store_.path);
  ASSERT_TRUE(lock.has_value());
  auto claimed = desktop_core::claim_browser_login(store_.path, ticket, url);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->password, "pw-秘密");

  // Gives up the fixture's connection before the file is removed, since Windows does not delete a
  // file that SQLite holds open.
  profiles_ = Connection();
  std::filesystem::remove(desktop_core::profile_database_path(store_.path));
  // The ticket is already spent, yet the answer names the database: without the file there is
  // nothing to look the ticket up in.
  auto missing = desktop_core::claim_browser_login(store_.path, ticket, url);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), LoginClaimFailure::ProfileDatabaseUnavailable);
  // A claim must not leave a new, empty database behind, as opening with the create flag would.
  EXPECT_FALSE(std::filesystem::exists(desktop_core::profile_database_path(store_.path)));
}

TEST_F(BrowserLoginTest, PrefillRequestWindowFollowsTheExpiryBound) {
  // The bound is compared with the database's own clock.
  const auto [now, too_close, scheduled, ready_at, expires_at] = test_support::same_second([&](std::int64_t t) {
    auto refused = desktop_core::schedule_login_prefill(profiles_, owner, profile, t + 3);
    auto accepted = desktop_core::schedule_login_prefill(profiles_, owner, profile, t + 4);
    // std::move is only a cast here, so accepted can still be tested in the later arguments. The
    // -1 avoids querying for a row that a refused request did not write.
    return std::tuple(t, std::move(refused), std::move(accepted),
                      accepted ? number("SELECT ready_at FROM browser_prefill_request") : -1,
                      accepted ? number("SELECT expires_at FROM browser_prefill_request") : -1);
  });
  ASSERT_FALSE(too_close);
  EXPECT_EQ(too_close.error(), desktop_core::login_expired_text);
  ASSERT_TRUE(scheduled) << scheduled.error();
  EXPECT_EQ(ready_at, now + 3);
  EXPECT_EQ(expires_at, now + 4);
}

TEST_F(BrowserLoginTest, PrefillIsConsumedOnlyWhenDueAndStillOwned) {
  ASSERT_TRUE(desktop_core::schedule_login_prefill(profiles_, owner, profile, db_now() + 30));
  // The lambda keeps the statement local, so it is gone before the writes that follow.
  const std::string request_id = [&] {
    auto stmt = profiles_.prepare("SELECT request_id FROM browser_prefill_request");
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    return stmt->column_text(0).value_or("");
  }();
  EXPECT_EQ(request_id.size(), 36u);

  // Not ready yet (ready_at is a second ahead), then owned by someone else.
  // A run that crossed a second may have consumed the request: each run
  // puts it back first.
  const auto [due, consumed_early] = test_support::same_second([&](std::int64_t t) {
    // Keeps the original request_id, because the consumed request is compared with it at the end.
    run(fmt::format("INSERT OR REPLACE INTO browser_prefill_request(profile_id,owner_key,request_id,ready_at,expires_at) "
                    "VALUES('{}','{}','{}',{},{})",
                    profile, owner, request_id, t + 1, t + 30));
    return std::pair(desktop_core::prefill_request_due(profiles_, profile),
                     desktop_core::consume_prefill_request(profiles_, profile));
  });
  // The fallback is the opposite of the expected answer, so a database error fails the check too.
  EXPECT_EQ(due.value_or(true), false);
  // Two layers: the outer value says the database work succeeded, the inner nullopt that there was
  // nothing to consume.
  EXPECT_EQ(consumed_early.value(), std::nullopt);
  // A ready_at equal to the current second already counts as due.
  run("UPDATE browser_prefill_request SET ready_at=unixepoch()");
  run("UPDATE browser_profile SET owner_key='owner-2'");
  // The due check does not look at the owner, but consuming does. A due request of a profile that
  // changed hands is therefore reported, not handed out, and stays stored.
  EXPECT_EQ(desktop_core::prefill_request_due(profiles_, profile).value_or(false), true);
  EXPECT_EQ(desktop_core::consume_prefill_request(profiles_, profile).value(), std::nullopt);
  EXPECT_EQ(number("SELECT count(*) FROM browser_prefill_request"), 1);

  run("UPDATE browser_profile SET owner_key='owner-1'");
  auto consumed = desktop_core::consume_prefill_request(profiles_, profile);
  ASSERT_TRUE(consumed.has_value());
  ASSERT_TRUE(consumed->has_value());
  EXPECT_EQ((*consumed)->request_id, request_id);
  // The account comes back still protected and the receiver has to decrypt it, whereas redeeming a
  // ticket returns plain text.
  EXPECT_EQ(desktop_core::unprotect_with_dpapi((*consumed)->account_blob).value_or(""), "+8613800138000");
  EXPECT_EQ(number("SELECT count(*) FROM browser_prefill_request"), 0);
}

TEST_F(BrowserLoginTest, PrefillWithoutACredentialBlobIsAnErrorAndGone) {
  ASSERT_TRUE(desktop_core::schedule_login_prefill(profiles_, owner, profile, db_now() + 30));
  run("UPDATE browser_prefill_request SET ready_at=unixepoch()");
  run("UPDATE browser_profile SET password_blob=NULL");
  // A missing password is a failure, not an empty result, and the request is still used up.
  EXPECT_FALSE(desktop_core::consume_prefill_request(profiles_, profile));
  EXPECT_EQ(number("SELECT count(*) FROM browser_prefill_request"), 0);
}

TEST_F(BrowserLoginTest, ClearingRemovesTicketsAndRequests) {
  // Works before the two tables exist.
  ASSERT_TRUE(desktop_core::clear_browser_logins(profiles_));
  // These DROPs have no IF EXISTS, so they also show that the clear call above created both
  // tables. The next call then has to cope without them again.
  run("DROP TABLE browser_login_ticket; DROP TABLE browser_prefill_request");
  ASSERT_TRUE(desktop_core::clear_browser_login_for_profile(profiles_, profile));

  const std::int64_t bound = db_now() + 30;
  issue(bound);
  ASSERT_TRUE(desktop_core::schedule_login_prefill(profiles_, owner, profile, bound));
  // Clearing a profile with no entries succeeds and leaves the other profile's ticket and request
  // alone.
  ASSERT_TRUE(desktop_core::clear_browser_login_for_profile(profiles_, "another-profile"));
  EXPECT_EQ(number("SELECT (SELECT count(*) FROM browser_login_ticket)+(SELECT count(*) FROM browser_prefill_request)"),
            2);
  ASSERT_TRUE(desktop_core::clear_browser_login_for_profile(profiles_, profile));
  EXPECT_EQ(number("SELECT (SELECT count(*) FROM browser_login_ticket)+(SELECT count(*) FROM browser_prefill_request)"),
            0);

  issue(bound);
  ASSERT_TRUE(desktop_core::schedule_login_prefill(profiles_, owner, profile, bound));
  ASSERT_TRUE(desktop_core::clear_browser_logins(profiles_));
  EXPECT_EQ(number("SELECT (SELECT count(*) FROM browser_login_ticket)+(SELECT count(*) FROM browser_prefill_request)"),
            0);
}

TEST_F(BrowserLoginTest, DatabaseFailureIsTheUpdateText) {
  // Issuing now fails inside SQL. The caller gets the update text instead of the expired text, and
  // no transaction stays open.
  run("DROP TABLE browser_profile");
  auto ticket = desktop_core::issue_login_ticket(profiles_, owner, profile, db_now() + 60);
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error(), desktop_core::login_update_failed_text);
  EXPECT_FALSE(profiles_.in_transaction());
}

TEST(NormalizeMobileNumber, AcceptsOnlyTheTwoExactForms) {
  struct Case {
    std::string_view text;
    std::optional<std::string> expected;
  };
  // Accepted are 11 digits starting with 1, alone or after +86, which is dropped. Nothing is
  // trimmed or repaired: spaces, hyphens, 86 or 0086 without the plus, and a full-width last digit
  // all give nullopt.
  const Case cases[] = {
      {"13800138000", "13800138000"},  {"+8613800138000", "13800138000"}, {"138001380001", std::nullopt},
      {"8613800138000", std::nullopt}, {"008613800138000", std::nullopt}, {"23800138000", std::nullopt},
      {"138 0013 8000", std::nullopt}, {"138-0013-8000", std::nullopt},   {" 13800138000", std::nullopt},
      {"+8623800138000", std::nullopt}, {"1380013800０", std::nullopt},    {"", std::nullopt},
      {"seller@example.com", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_core::normalize_mobile_number(c.text), c.expected) << c.text;
}

}  // namespace
