// Sign-in, the saved login, its restore and the periodic check against the
// fake cloud, with the wall clock pinned.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>

#include "profiles/browser_profiles.hpp"
#include "cloud/device.hpp"
#include "cloud/login.hpp"
#include "login_fixture.hpp"
#include "desktop_core/plugin_port.hpp"
#include "desktop_core/browser_login.hpp"
#include "desktop_core/plugin_query.hpp"
#include "desktop_core/secret.hpp"
#include "desktop_core/state.hpp"
#include "platform/file.hpp"

namespace {

using namespace zarn::cloud;
using namespace cloud_test;
using zarn::app::LogLevel;

// Follows one sign-in from the request to the saved file: what is sent, what is returned, what is
// written and what is held in memory.
TEST_F(LoginTest, SignInSendsTheTrimmedNumberAndSavesTheLoginProtected) {
  script_sign_in();
  const std::string password = "pw-5e2b7d81";
  // The spaces around the number are dropped before it is checked and sent. The label masks all
  // but the last four digits: eleven digits become seven stars and 5678.
  auto summary = login_with_phone(*cloud, "production", " 13800005678 ", password, "");
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ(model::to_json(*summary).dump(),
            Ordered({{"accountId", "42"}, {"accountLabel", "*******5678"}, {"baseUrl", multistore_base()}}).dump());

  const auto journal = fake.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].method, "POST");
  EXPECT_EQ(journal[0].path, login_path);
  // An unused SMS code is sent as an empty string, not left out.
  EXPECT_EQ(journal[0].body, R"({"password":")" + password + R"(","phone":"13800005678","smsCode":""})");
  // The login request has no token yet. The user info request after it already carries the one
  // just received.
  EXPECT_EQ(journal[0].header("token"), "");
  const auto id = journal[0].header("X-Request-Id");
  // Parsing gives back the same text only if the header is already in the form that parse_uuid
  // returns.
  EXPECT_EQ(parse_uuid(id), id);
  EXPECT_EQ(journal[1].method, "GET");
  EXPECT_EQ(journal[1].path, user_info_path);
  EXPECT_EQ(journal[1].header("token"), token);

  auto blob = platform::read_file(saved_login_path(store));
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(desktop_core::unprotect_with_dpapi(*blob).value_or(""),
            R"({"environment":"production","account_id":"42","account_label":"*******5678","token":")" +
                std::string(token) + R"("})");
  // Looks through every file of the data folder, the database included, because neither the token
  // nor the password may reach the disk in clear.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder / "data")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(token), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find(password), std::string::npos) << entry.path();
  }
  auto login = current_login(*cloud);
  // The outer result says that the read worked, the inner optional that somebody is signed in.
  // Both have to hold before the login is used.
  ASSERT_TRUE(login.has_value() && login->has_value());
  EXPECT_EQ((*login)->check_deadline, t0 + login_validity_seconds);
  EXPECT_EQ((*login)->toolbox_check, LoginCheckStatus::Valid);
  // The owner key is the base and the account joined by a bar, so the same account number on
  // another base is another owner.
  EXPECT_EQ(login_owner_key(*cloud).value_or(""), multistore_base() + "|42");
}

// These inputs are refused before anything is sent or saved.
TEST_F(LoginTest, BadInputIsRefusedWithoutARequest) {
  struct Case {
    std::string environment, phone, password, code;
    std::string_view error;
  };
  // A number needs exactly eleven digits: ten, twelve, a country prefix and a letter all fail.
  // Password and code may not both be empty, and 513 or 17 characters are one over their limits.
  // The environment is compared with its case, and it has its own text.
  const Case cases[] = {
      {"production", "1380000567", "pw", "", invalid_phone_or_password_text},
      {"production", "138000056789", "pw", "", invalid_phone_or_password_text},
      {"production", "+8613800005678", "pw", "", invalid_phone_or_password_text},
      {"production", "1380000567a", "pw", "", invalid_phone_or_password_text},
      {"production", "13800005678", "", "", invalid_phone_or_password_text},
      {"production", "13800005678", std::string(513, 'p'), "", invalid_phone_or_password_text},
      {"production", "13800005678", "", std::string(17, '1'), invalid_phone_or_password_text},
      {"Production", "13800005678", "pw", "", production_only_text},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(login_with_phone(*cloud, c.environment, c.phone, c.password, c.code)), c.error) << c.phone;
  EXPECT_TRUE(fake.journal().empty());
  EXPECT_FALSE(saved_file_exists());
}

// The lengths refused by one character in the table above are accepted here at 512 and 16. Either
// a password or a code is enough by itself.
TEST_F(LoginTest, LimitsAreInclusive) {
  script_sign_in();
  EXPECT_TRUE(login_with_phone(*cloud, "production", "13800005678", std::string(512, 'p'), "").has_value());
  EXPECT_TRUE(login_with_phone(*cloud, "production", "13800005678", "", std::string(16, '1')).has_value());
  // Index 1 is the second sign-in, since only login requests are counted and the user info reads
  // between them are left out.
  EXPECT_EQ(fake.requests_to(login_path).at(1).body, R"({"password":"","phone":"13800005678","smsCode":"1111111111111111"})");
}

TEST_F(LoginTest, RefusedSignInsMapTheirCodes) {
  struct Case {
    fake_cloud::Reply login;
    fake_cloud::Reply info;
    std::string_view error;
  };
  // The code has to be a number: "20002" as a string gets the general refusal, not the
  // wrong-password text. Code 200 passes as success like 0, since that case fails only at its
  // token of 1025 characters. The service's own message, with its markup, isn't shown. A user id
  // of 0 or a refused user info read fails the sign-in even though a token was received.
  const Case cases[] = {
      {fake_cloud::json({{"code", 20002}, {"msg", "<b>看这里</b>"}}), user_info(42), wrong_phone_or_password_text},
      {code_reply(20000), user_info(42), wrong_phone_or_password_text},
      {code_reply(20001), user_info(42), wrong_sms_code_text},
      {code_reply(30000), user_info(42), login_refused_text},
      {fake_cloud::json({{"code", "20002"}}), user_info(42), login_refused_text},
      {fake_cloud::json({{"code", 0}, {"data", {{"token", ""}}}}), user_info(42), no_token_text},
      {fake_cloud::json({{"code", 0}, {"data", {{"token", 12}}}}), user_info(42), no_token_text},
      {fake_cloud::json({{"code", 200}, {"data", {{"token", std::string(1025, 't')}}}}), user_info(42), no_token_text},
      {fake_cloud::json({{"code", 0}, {"data", {{"token", "t"}}}}), user_info(0), user_info_failed_text},
      {fake_cloud::json({{"code", 0}, {"data", {{"token", "t"}}}}), code_reply(20004), user_info_failed_text},
      {fake_cloud::html(500), user_info(42), http_failed_text},
  };
  for (const auto& c : cases) {
    fake.script("POST", std::string(login_path), c.login);
    fake.script("GET", std::string(user_info_path), c.info);
    EXPECT_EQ(error_of(login_with_phone(*cloud, "production", "13800005678", "pw", "")), c.error);
    // A failure at either step leaves neither a login in memory nor a file on disk, so a token
    // without a confirmed account isn't kept.
    EXPECT_FALSE(held().has_value());
    EXPECT_FALSE(saved_file_exists());
  }
}

// A valid token restores the login by itself. Otherwise the device may still vouch for it, which
// makes the login device-only. The file is deleted only on a definite refusal, and a check that
// merely failed leaves it for a later try.
TEST_F(LoginTest, RestoreFollowsTheVerificationTable) {
  enum class File { Kept, Deleted };
  // Three outcomes are told apart: restored, refused (a success without a login) and deferred (an
  // error). The expected file state and log level go with them.
  struct Case {
    std::string name;
    fake_cloud::Reply info;
    bool device_token_stored;
    std::optional<fake_cloud::Reply> shops;  // none: no device request expected
    bool restored;
    std::optional<std::string_view> error;
    File file;
    LogLevel level;
    std::string line;
    bool device_only;
  };
  // A rejected token with no device deletes the file, while a timeout with no device keeps it:
  // only the first is an answer about the login. The timeout case delays its reply by eleven
  // seconds, longer than the check waits. Another user id is final at once, without asking the
  // device.
  const Case cases[] = {
      {"token valid", user_info(42), true, std::nullopt, true, std::nullopt, File::Kept, LogLevel::Info,
       "event=desktop_session_restored toolbox_check=Valid device_check=NotChecked", false},
      {"service down, device valid", fake_cloud::html(500), true, code_reply(0), true, std::nullopt, File::Kept,
       LogLevel::Info, "event=desktop_session_restored toolbox_check=HttpFailure device_check=Valid", true},
      {"another user id", user_info(43), true, std::nullopt, false, std::nullopt, File::Deleted, LogLevel::Info,
       "event=desktop_session_restore_rejected toolbox_check=AccountMismatch device_check=NotChecked", false},
      {"token and device rejected", code_reply(20004), true, code_reply(46102), false, std::nullopt, File::Deleted,
       LogLevel::Info, "event=desktop_session_restore_rejected toolbox_check=TokenRejected device_check=DeviceRejected",
       false},
      {"token rejected, no device", code_reply(20004), false, std::nullopt, false, std::nullopt, File::Deleted,
       LogLevel::Info, "event=desktop_session_restore_rejected toolbox_check=TokenRejected device_check=DeviceMissing",
       false},
      {"token rejected, device check failed", code_reply(20004), true, fake_cloud::html(502), false, restore_deferred_text,
       File::Kept, LogLevel::Warn,
       "event=desktop_session_restore_deferred toolbox_check=TokenRejected device_check=HttpFailure", false},
      {"checks time out", fake_cloud::delayed(fake_cloud::reply(200, "{}"), std::chrono::seconds(11)), false, std::nullopt, false,
       restore_deferred_text, File::Kept, LogLevel::Warn,
       "event=desktop_session_restore_deferred toolbox_check=Timeout device_check=DeviceMissing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cloud over the same store starts with no login and generation 0, so the generation
    // expected below doesn't depend on the earlier cases.
    cloud = std::make_unique<Cloud>(new_cloud(store));
    fake.reset();
    log.clear();
    // Written anew for each case, because a refusal deletes the file.
    save_login();
    if (c.device_token_stored) {
      store_device_token();
    } else {
      // The database outlives the cases, so a token stored by an earlier one has to be cleared.
      auto db = ensure_desktop_cloud_row(store);
      ASSERT_TRUE(db && db->exec("UPDATE desktop_cloud SET token=NULL"));
    }
    fake.script("GET", std::string(user_info_path), c.info);
    if (c.shops) fake.script("GET", std::string(shops_path), *c.shops);

    auto result = restore_saved_login(*cloud);
    if (c.error) {
      EXPECT_EQ(error_of(result), *c.error);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(result->has_value(), c.restored);
    }
    EXPECT_EQ(saved_file_exists(), c.file == File::Kept);
    // Only a restored login moves the generation, from 0 to 1. A refused or deferred restore
    // leaves it alone.
    EXPECT_EQ(generation(), c.restored ? 1u : 0u);
    EXPECT_EQ(held().has_value(), c.restored);
    if (c.restored) {
      EXPECT_EQ(held()->device_only, c.device_only);
      // A login restored through the device alone gets the same full period as one with a valid
      // token.
      EXPECT_EQ(held()->check_deadline, t0 + login_validity_seconds);
    }
    const auto shop_requests = fake.requests_to(shops_path);
    // The device is asked only if the toolbox answer leaves the matter open and a device token is
    // stored.
    EXPECT_EQ(shop_requests.size(), c.shops ? 1u : 0u);
    if (!shop_requests.empty()) {
      EXPECT_EQ(shop_requests[0].header("Authorization"), "Bearer " + std::string(device_token));
    }
    // The prefix matches the restored, rejected and deferred lines alike, so the count also shows
    // that a restore logs just one of them.
    const auto lines = log.starting("event=desktop_session_restore");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, c.line);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].target, "multistore_task");
  }
}

TEST_F(LoginTest, RestoreWithoutFileOrWhileSignedIn) {
  // Having no saved file isn't an error: the result is a success without a login, and the log
  // gives the reason.
  EXPECT_FALSE(restore_saved_login(*cloud)->has_value());
  EXPECT_EQ(log.starting("event=desktop_session").at(0).message,
            "event=desktop_session_restore_skipped reason=no_saved_login");
  sign_in();
  // With the file gone, the login returned can only come from memory, and the empty journal shows
  // that it isn't verified again.
  ASSERT_TRUE(std::filesystem::remove(saved_login_path(store)));
  auto again = restore_saved_login(*cloud);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->account_id, "42");
  EXPECT_TRUE(fake.journal().empty());
}

// A file that can't be read says nothing about whether the login is valid, so it is reported and
// kept, and nothing is sent.
TEST_F(LoginTest, UnreadableSavedFilesAreKept) {
  ASSERT_TRUE(platform::File::open(saved_login_path(store), write_new())
                  ->write_all(std::string_view("not a protected blob")));
  EXPECT_EQ(error_of(restore_saved_login(*cloud)), desktop_core::secret_unprotect_failed_text);
  EXPECT_TRUE(saved_file_exists());
  // This one unprotects correctly but lacks the account, label and token. It therefore fails a
  // step later, with a different text.
  auto blob = desktop_core::protect_with_dpapi(std::string_view(R"({"environment":"production"})"));
  ASSERT_TRUE(platform::File::open(saved_login_path(store), write_new())->write_all(*blob));
  EXPECT_EQ(error_of(restore_saved_login(*cloud)), saved_session_unreadable_text);
  EXPECT_TRUE(saved_file_exists());
  EXPECT_TRUE(fake.journal().empty());
}

// Gives the session a login ticket and a pending plug-in query, then lets it end, to show that
// ending it clears what depends on it in both databases.
TEST_F(LoginTest, PeriodicCheckWaitsUntilDueThenEndsAnInvalidSession) {
  sign_in();
  store_device_token();
  {
    // The profile store is a separate database beside the state database. The block closes it
    // before the check runs.
    auto profiles = zarn::app::open_browser_profiles_db(zarn::app::browser_profiles_state(store.parent_path()));
    ASSERT_TRUE(profiles.has_value());
    auto insert = profiles->prepare(
        "INSERT INTO browser_profile(browser,account_label,account_blob,password_blob,owner_key,profile_id) "
        "VALUES('chrome','*******1234',x'00',x'00',:owner,'profile-1')");
    ASSERT_TRUE(insert && insert->bind_named({{":owner", multistore_base() + "|42"}}) && insert->step());
    ASSERT_TRUE(desktop_core::issue_login_ticket(*profiles, multistore_base() + "|42", "profile-1", t0 + 100));
  }
  ASSERT_TRUE(desktop_core::register_plugin_port(store, "conn-1", "profile-1"));
  ASSERT_TRUE(desktop_core::create_plugin_query({store}, "profile-1", "req-1", desktop_core::CheckTemuLogin{}));
  // Shows that the row exists, so that the 0 at the end means a removal and not a query that was
  // never made.
  ASSERT_EQ(row_count(store, "desktop_plugin_query"), 1);
  fake.script("GET", std::string(user_info_path), code_reply(20004));
  fake.script("GET", std::string(shops_path), code_reply(46102));
  // Read before the session ends because the log line names the generation that ended, while the
  // cloud has moved on to the next.
  const auto before = generation();

  // The check becomes due a fixed window before the deadline. One second earlier nothing is sent
  // and the login stays untouched.
  set_test_clock(t0 + login_validity_seconds - login_check_window_seconds - 1);
  ASSERT_TRUE(refresh_login_if_due(*cloud));
  EXPECT_TRUE(fake.journal().empty());
  EXPECT_TRUE(held().has_value());

  set_test_clock(t0 + login_validity_seconds - login_check_window_seconds);
  ASSERT_TRUE(refresh_login_if_due(*cloud));
  // The rejected toolbox token isn't enough to end the session, so the device is asked as well.
  // Both refuse, and only then does it end.
  EXPECT_EQ(fake.journal().size(), 2u);
  EXPECT_FALSE(held().has_value());
  EXPECT_FALSE(saved_file_exists());
  EXPECT_EQ(generation(), before + 1);
  const auto ended = log.starting("event=desktop_session_ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].level, LogLevel::Warn);
  EXPECT_EQ(ended[0].message, fmt::format("event=desktop_session_ended pid={} generation={} reason=authorization_invalid "
                                          "toolbox_check=TokenRejected device_check=DeviceRejected",
                                          zarn::app::process_id(), before));
  // The ticket lies in the profile store and the query in the state database. Leaving either would
  // let work for the ended login go on.
  EXPECT_EQ(row_count(store.parent_path() / "browser-profiles.sqlite3", "browser_login_ticket"), 0);
  EXPECT_EQ(row_count(store, "desktop_plugin_query"), 0);
}

// Covers what a check does to a running session: extend it, leave it its remaining time, or end it
// with or without its file.
TEST_F(LoginTest, CheckOutcomesFollowTheTable) {
  struct Case {
    std::string name;
    fake_cloud::Reply info;
    bool device_token_stored;
    std::optional<fake_cloud::Reply> shops;
    bool device_only_before;
    std::uint64_t now;  // when the check runs
    // afterwards
    bool kept;
    std::uint64_t deadline;
    bool device_only;
    bool file_kept;
    std::string line;  // the change or end line without its pid/generation
  };
  // The period is 600 seconds, so the deadline after sign-in is t0 + 600. This time is five
  // seconds past it, the one below fifty seconds before it.
  const std::uint64_t late = t0 + login_validity_seconds + 5;
  const std::uint64_t due = t0 + 550;
  // A confirmation by the toolbox or the device moves the deadline to the check's time plus 600,
  // here from t0 + 600 to t0 + 1150. An unclear result leaves t0 + 600 standing, and once that has
  // passed the same result ends the session but keeps the file. A device rejection ends a session
  // that already rested on the device alone. One with an unanswered toolbox check keeps its
  // remaining time.
  const Case cases[] = {
      {"confirmed", user_info(42), true, std::nullopt, true, due, true, due + 600, false, true,
       "event=desktop_session_check_changed"},  // NotChecked -> NotChecked, Valid -> Valid: no line
      {"service down, device valid", fake_cloud::html(500), true, code_reply(0), false, due, true, due + 600, true, true,
       "toolbox_check=HttpFailure device_check=Valid device_only=true"},
      {"token rejected, device check failed", code_reply(20004), true, fake_cloud::html(500), false, due, true,
       t0 + 600, true, true, "toolbox_check=TokenRejected device_check=HttpFailure device_only=true"},
      {"token rejected after the deadline", code_reply(20004), true, fake_cloud::html(500), false, late, false, 0,
       false, true, "reason=verification_grace_expired toolbox_check=TokenRejected device_check=HttpFailure"},
      {"device rejected, not device-only", fake_cloud::html(500), true, code_reply(46112), false, due, true, t0 + 600,
       false, true, "toolbox_check=HttpFailure device_check=DeviceRejected device_only=false"},
      {"device rejected while device-only", fake_cloud::html(500), true, code_reply(46102), true, due, false, 0, false,
       false, "reason=authorization_invalid toolbox_check=HttpFailure device_check=DeviceRejected"},
      {"other user, no device", user_info(7), false, std::nullopt, false, due, false, 0, false, false,
       "reason=authorization_invalid toolbox_check=AccountMismatch device_check=DeviceMissing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the login the previous case left. The clock goes back to t0 before the sign-in, so
    // each case starts with the deadline t0 + 600.
    cloud = std::make_unique<Cloud>(new_cloud(store));
    set_test_clock(t0);
    sign_in();
    {
      // The sign-in leaves the flag unset, so it is put in place here. The lock ends with the
      // block, before the check needs the slot.
      auto slot = cloud->login_state->lock();
      (**slot)->device_only = c.device_only_before;
    }
    if (c.device_token_stored) {
      store_device_token();
    } else {
      auto db = ensure_desktop_cloud_row(store);
      ASSERT_TRUE(db && db->exec("UPDATE desktop_cloud SET token=NULL"));
    }
    fake.script("GET", std::string(user_info_path), c.info);
    if (c.shops) fake.script("GET", std::string(shops_path), *c.shops);
    // Moved only now, because the sign-in above takes its deadline from the clock.
    set_test_clock(c.now);

    auto result = check_login_session(*cloud);
    // A session that ended is still a successful check: the result then holds no login.
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->has_value(), c.kept);
    EXPECT_EQ(held().has_value(), c.kept);
    EXPECT_EQ(saved_file_exists(), c.file_kept);
    EXPECT_EQ(fake.requests_to(shops_path).size(), c.shops ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(held()->check_deadline, c.deadline);
      EXPECT_EQ(held()->device_only, c.device_only);
    }
    const auto lines = c.kept ? log.starting("event=desktop_session_check_changed")
                              : log.starting("event=desktop_session_ended");
    // The toolbox confirms the account, which also clears the device-only flag set above. That
    // change alone writes no line, as both check results stay the same.
    if (c.name == "confirmed") {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].message.ends_with(c.line)) << lines[0].message;
    EXPECT_EQ(lines[0].level, LogLevel::Warn);
  }
}

TEST_F(LoginTest, CheckLosesToARunningVerificationAndToASignOut) {
  sign_in();
  {
    // With the lock taken, both calls return an error at once. If they waited for it instead, this
    // thread would never get to release it.
    std::lock_guard busy(*cloud->verification_lock);
    EXPECT_EQ(error_of(check_login_session(*cloud)), verifying_text);
    EXPECT_EQ(error_of(restore_saved_login(*cloud)), verifying_text);
  }
  const auto before = generation();
  // Without a generation, whichever login is held is ended. The next call names the generation
  // from before, which this one has used up, so it is refused and can't end a login made in the
  // meantime.
  ASSERT_TRUE(end_desktop_session(*cloud, std::nullopt, std::nullopt, SavedLoginHandling::Delete));
  EXPECT_EQ(error_of(end_desktop_session(*cloud, before, std::nullopt, SavedLoginHandling::Keep)), login_changed_text);
  EXPECT_FALSE(saved_file_exists());
  EXPECT_EQ(error_of(login_owner_key(*cloud)), sign_in_first_text);
}

TEST_F(LoginTest, OwnerScopedOperationsRunOnlyForTheSameOwner) {
  sign_in();
  const auto owner = login_owner_key(*cloud).value_or("");
  // Returns the account from the login that the operation is handed, so a success also shows which
  // login it ran with.
  auto run = [&](std::string_view key) {
    return with_login_owner(*cloud, key, [](const LoginSession& login) -> Result<std::string> { return login.account_id; });
  };
  EXPECT_EQ(run(owner).value_or(""), "42");
  EXPECT_EQ(error_of(run(multistore_base() + "|43")), owner_changed_text);
  // The deadline itself is already too late: at exactly t0 plus the validity the matching key is
  // refused too, with the same text as another owner's.
  set_test_clock(t0 + login_validity_seconds);
  EXPECT_EQ(error_of(run(owner)), owner_changed_text);
  // With no login at all the text changes to the one asking for a sign-in.
  ASSERT_TRUE(end_desktop_session(*cloud, std::nullopt, std::nullopt, SavedLoginHandling::Delete));
  EXPECT_EQ(error_of(run(owner)), sign_in_first_text);
}

// Every replacement of the login waits for a running owner-scoped
// operation, so none lands while the operation acts for the owner it
// checked.
TEST_F(LoginTest, ReplacingTheLoginWaitsForARunningOwnerOperation) {
  // The replies are scripted in a step of their own, after the sign-in that opens each round and
  // uses the same paths.
  struct Case {
    std::string name;
    std::function<void()> script;
    std::function<bool()> replace;
  };
  // The sign-in case answers with user 43, so it really changes the owner. The check keeps the
  // owner but still has to wait, because it writes the login's deadline.
  const Case cases[] = {
      {"sign-out", [] {},
       [&] { return end_desktop_session(*cloud, std::nullopt, std::nullopt, SavedLoginHandling::Delete).has_value(); }},
      {"sign-in", [&] { script_sign_in(43); },
       [&] { return login_with_phone(*cloud, "production", "13800005678", "pw", "").has_value(); }},
      {"check", [&] { fake.script("GET", std::string(user_info_path), user_info(42)); },
       [&] { return check_login_session(*cloud).has_value(); }},
  };
  for (const auto& c : cases) {
    // Needed in each round: the sign-out case leaves nobody signed in, and the sign-in case leaves
    // another account.
    sign_in();
    const auto owner = login_owner_key(*cloud).value_or("");
    // The first promise tells the test that the operation is inside its owner-scoped part, the
    // second keeps it there until the test lets it go.
    std::promise<void> entered;
    std::promise<void> leave;
    std::atomic<bool> finished = false;
    // The launch policy forces a thread of its own. A deferred task wouldn't start until get(),
    // and the wait for `entered` would never end.
    auto operation = std::async(std::launch::async, [&] {
      return with_login_owner(*cloud, owner, [&](const LoginSession&) -> Result<void> {
        entered.set_value();
        leave.get_future().wait();
        // Set as the operation's last act, so a replacement that sees it true can only have
        // completed after the operation's work.
        finished = true;
        return {};
      });
    });
    // Without this wait the replacement could run before the operation holds the login, and the
    // test would show nothing.
    entered.get_future().wait();
    c.script();
    auto replaced = std::async(std::launch::async, [&] {
      const bool done = c.replace();
      // The flag is read right after the replacement returns, in the same thread, so it tells the
      // order of the two and not just the final state.
      return std::make_pair(done, finished.load());
    });
    // Only a bound can show that something does not happen: a replacement
    // that did not wait would be done long before it.
    EXPECT_EQ(replaced.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << c.name;
    // Has to come before the two get() calls, as the operation waits for it and the replacement
    // waits for the operation.
    leave.set_value();
    EXPECT_TRUE(operation.get()) << c.name;
    // The first true says that the replacement succeeded, the second that the operation had
    // finished by then.
    EXPECT_EQ(replaced.get(), std::make_pair(true, true)) << c.name;
    fake.reset();
  }
}

}  // namespace
