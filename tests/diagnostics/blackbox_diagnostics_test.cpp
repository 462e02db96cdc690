// The host binary's log lines, its registration file, the managed profile it
// finds under a browser, and the browser log-in claim.
#include <algorithm>

#include "managed_profile_fixture.hpp"
#include "shopdesk/build_settings.hpp"

namespace blackbox {
namespace {

const fs::path fake_browser_path = SHOPDESK_FAKE_BROWSER_PATH;
constexpr std::string_view profile_id = managed_profile_id;

std::string login_origin() { return peers::extension_origin(shopdesk::build::dispatch_login_extension_id); }

using HostDiagnosticsTest = HostLogTest;

// The registration is in order here and the origin is not the registered one. The error output
// stays general, while the log names the reason.
TEST_F(HostDiagnosticsTest, RegisteredCopyRefusesAnotherOriginAndLogsWhy) {
  const fs::path copy = registered_copy(registration(host_name));
  auto host = start(copy, v1_origin());
  EXPECT_EQ(host.wait(), 1);
  EXPECT_EQ(host.stderr_text(), "Error: \"unsupported extension origin\"\n");

  std::vector<std::string> files;
  // The call also hands back the names of the log files, which the checks below take apart.
  EXPECT_EQ(log_events(&files),
            (std::vector<std::string>{"INFO event=native_host_started protocol=1.0",
                                      "WARN event=native_host_rejected reason=extension_origin_mismatch"}));
  // Segment 1 of its day; two days' when the lines straddle midnight UTC+8.
  ASSERT_FALSE(files.empty());
  // A name has 17 characters up to the date, 10 for the date and 4 after it, 31 in all.
  for (const std::string& file : files) EXPECT_EQ(file.size(), 31u) << file;
  // The lock file repeats the newest log's date, cut out of its name at position 17, followed by
  // the segment number.
  EXPECT_EQ(read_text(logs() / ".locks" / "plugin-messaging"), files.back().substr(17, 10) + " 1");

  // The second start writes to the same logs, so only the last event belongs to it.
  auto without_origin = start(copy, std::nullopt);
  EXPECT_EQ(without_origin.wait(), 1);
  EXPECT_EQ(without_origin.stderr_text(), "Error: \"missing extension origin\"\n");
  EXPECT_EQ(log_events().back(), "WARN event=native_host_rejected reason=missing_extension_origin");
}

// The desktop lock is held, so a desktop that is not running cannot be the cause of the refusal.
// What is left is the parent process, which has no browser profile folder to show.
TEST_F(HostDiagnosticsTest, RegisteredOriginOutsideAManagedBrowserIsRejectedAndExits) {
  const fs::path copy = registered_copy(registration(host_name));
  auto lock = hold_lock();
  // Started by this test program, which is no managed browser.
  auto host = start(copy, official_origin());
  EXPECT_EQ(host.wait(), 1);
  EXPECT_EQ(host.stderr_text(),
            "Error: Custom { kind: Other, error: \"missing managed browser process (browser_user_data_dir_missing)\" }\n");
  const auto events = log_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "INFO event=native_host_started protocol=1.0");
  EXPECT_EQ(events[1],
            "WARN event=native_host_rejected reason=managed_browser_process_unresolved "
            "detail=browser_user_data_dir_missing");
  // The elapsed time differs from run to run, so only the start of this line is compared.
  EXPECT_TRUE(events[2].starts_with("INFO event=native_host_exited ok=false elapsed_ms=")) << events[2];
}

// A registration that cannot be used stops the host before it logs a start: each run adds one
// rejected line and no native_host_started.
TEST_F(HostDiagnosticsTest, EachBrokenRegistrationIsRefusedWithItsOwnKind) {
  const std::string missing = (user.home() / "nowhere" / host_name).string();
  struct Case {
    std::string what;
    std::string content;
    std::string kind;
  };
  // Each entry is wrong in one respect. Naming the official origin twice is refused although both
  // entries are right, and a byte-order mark spoils content that is otherwise valid.
  const std::vector<Case> cases = {
      {"empty file", "", "UnexpectedEof"},
      {"byte-order mark", "\xEF\xBB\xBF" + registration(host_name), "InvalidData"},
      {"two origins", registration(host_name, "[\"" + official_origin() + "\",\"" + official_origin() + "\"]"),
       "InvalidData"},
      {"current-folder path", registration("./" + std::string(host_name)), "InvalidData"},
      {"type in upper case", registration(host_name, "", "STDIO"), "InvalidData"},
      {"absolute path to a missing file", registration(missing), "NotFound"},
  };
  std::vector<std::string> expected_events;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto host = start(registered_copy(c.content), official_origin());
    EXPECT_EQ(host.wait(), 1);
    const std::string error = host.stderr_text();
    EXPECT_TRUE(error.starts_with("Error: ") && error.find("kind: " + c.kind) != std::string::npos) << error;
    // The logs are kept from case to case, so the expected list grows along and is compared whole.
    // A line too many in any run shows up at once.
    expected_events.push_back("WARN event=native_host_rejected reason=registration_invalid_or_unreadable io_kind=" +
                              c.kind);
    EXPECT_EQ(log_events(), expected_events);
  }
}

// The built-in log-in origin needs no registration file. Its session is answered and creates the
// state database, yet not even the log folder appears.
TEST_F(HostDiagnosticsTest, BuiltInOriginSessionWritesNoLogs) {
  auto lock = hold_lock();
  auto host = start(host_path, login_origin());
  EXPECT_EQ(exchange(host, R"({"version":2,"type":"session","accountId":"a","accountLabel":"A","subjectId":"s","shopId":"p"})"),
            R"({"ok":true,"pairing":null,"version":2})");
  // The end of its input is how the host learns that the session is over; it then leaves with 0.
  host.close_stdin();
  EXPECT_EQ(host.wait(), 0);
  EXPECT_TRUE(fs::exists(user.state_path()));
  EXPECT_FALSE(fs::exists(logs()));
}

// The error output is the same as for a foreign origin, so only the log tells that the
// registration file was missing.
TEST_F(HostDiagnosticsTest, OfficialOriginWithoutRegistrationLogsOneLine) {
  auto host = start(host_path, official_origin());
  EXPECT_EQ(host.wait(), 1);
  EXPECT_EQ(host.stderr_text(), "Error: \"unsupported extension origin\"\n");
  EXPECT_EQ(log_events(), (std::vector<std::string>{"WARN event=native_host_rejected reason=registration_file_missing"}));
}

// A user namespace gives the host a user id without a passwd entry, so no
// passwd home stands in for HOME and the user has no local data folder.
const std::vector<std::string> user_without_passwd_entry = {"unshare", "--user", "--map-user=48611",
                                                            "--map-group=48611", "--"};

// Runs "true" under the very same wrapper as the test. A missing unshare command and a system that
// forbids user namespaces both give false, and the test is skipped instead of failing.
bool user_namespaces_usable() {
  std::vector<std::string> argv = user_without_passwd_entry;
  argv.emplace_back("true");
  auto probe = peers::ChildProcess::spawn({.argv = std::move(argv), .env = {}, .working_dir = std::nullopt});
  return probe && probe->wait() == 0;
}

// Logging needs the local data folder, so without one the host says on its error output that
// diagnostics are unavailable and then reports the actual error. The cases cover starts that fail
// at different points.
TEST_F(HostDiagnosticsTest, WithoutALocalDataFolderEachLoggingStartSaysSoOnce) {
  if (!user_namespaces_usable()) GTEST_SKIP() << "unshare --user is not permitted here";
  const std::string unavailable = "Native Host diagnostics unavailable\n";
  struct Case {
    std::string what;
    std::optional<std::string> registration;  // none: the host without a registration file
    std::optional<std::string> home, data_home;
    std::string error;  // how the error line starts
  };
  const std::vector<Case> cases = {
      {"registered route, variables unset", registration(host_name), std::nullopt, std::nullopt,
       "Error: NoDataDirectory\n"},
      {"registered route, relative variables", registration(host_name), "home", "data", "Error: NoDataDirectory\n"},
      {"unusable registration file", "", std::nullopt, std::nullopt,
       "Error: Custom { kind: UnexpectedEof, "},
      {"official origin without registration", std::nullopt, std::nullopt, std::nullopt,
       "Error: \"unsupported extension origin\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Relative values such as "home" and "data" would resolve against the working folder, so the
    // host gets an empty one in which a stray file would be noticed.
    const fs::path cwd = user.home() / "cwd";
    fs::create_directories(cwd);
    auto env = user.env();
    // An empty value unsets the variable for the host.
    env["HOME"] = c.home;
    env["XDG_DATA_HOME"] = c.data_home;
    auto started = peers::FakeExtension::start({.host = c.registration ? registered_copy(*c.registration) : host_path,
                                                .origin = official_origin(),
                                                .extra_args = {},
                                                .env = std::move(env),
                                                .working_dir = cwd,
                                                .wrapper = user_without_passwd_entry});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->wait(), 1);
    const std::string text = started->stderr_text();
    EXPECT_TRUE(text.starts_with(unavailable + c.error)) << text;
    // Two line ends are the notice and the error, so the notice was not repeated for a second log
    // line.
    EXPECT_EQ(std::ranges::count(text, '\n'), 2) << text;
    // Nothing was written anywhere, relative paths included.
    EXPECT_TRUE(fs::is_empty(cwd));
    EXPECT_FALSE(fs::exists(user.data_dir()));
  }
}

using ProfileFixture = ManagedProfileTest;

using ManagedProfileUnderABrowser = ProfileFixture;

// The session gets the same reply in each case; whether the browser's profile was recognized shows
// only in the state database.
TEST_F(ManagedProfileUnderABrowser, SessionStoresTheProfileOnlyForAManagedFolder) {
  const std::string folder = "--user-data-dir=" + profile_folder().string();
  struct Case {
    std::string what;
    std::vector<std::string> browser;
    std::string before = {};
    bool stored;
  };
  // One shell between browser and host is looked through, two are not. The folder must be the
  // profile's own: its Default subfolder, an empty switch and a missing one all leave nothing
  // stored.
  const std::vector<Case> cases = {
      {"managed folder", {folder}, "", true},
      {"through a shell", {folder, "--wrappers", "1"}, "", true},
      {"through two shells", {folder, "--wrappers", "2"}, "", false},
      {"no owner", {folder}, "UPDATE browser_profile SET owner_key=NULL", false},
      {"another revision", {folder}, "UPDATE browser_profile SET profile_revision=4", false},
      {"deeper folder", {folder + "/Default"}, "", false},
      {"bare switch", {"--user-data-dir="}, "", false},
      {"no switch", {}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts the profile back to an owner and revision 3 before each case, since an earlier case may
    // have cleared or changed them. The case's own statement then runs on top.
    execute(profiles(), "UPDATE browser_profile SET owner_key='owner-1', profile_revision=3");
    if (!c.before.empty()) execute(profiles(), c.before);
    // The host becomes a child of the fake browser: first the program, then the case's switches,
    // then "--", after which the host's own command line follows.
    std::vector<std::string> wrapper = {fake_browser_path.string()};
    wrapper.insert(wrapper.end(), c.browser.begin(), c.browser.end());
    wrapper.push_back("--");
    auto host = start(host_path, login_origin(), wrapper);
    EXPECT_EQ(exchange(host, R"({"version":2,"type":"session","accountId":"a","accountLabel":"A","subjectId":"s","shopId":"p"})"),
              R"({"ok":true,"pairing":null,"version":2})");
    // Has to be read while the host still runs, because the row goes away when the session ends,
    // as the last check of the loop shows.
    const auto rows = query(user.state_path(), "SELECT profile_id FROM desktop_connection_profile");
    if (c.stored) {
      EXPECT_EQ(rows, (std::vector<Row>{{std::string(profile_id)}}));
    } else {
      EXPECT_TRUE(rows.empty());
    }
    host.close_stdin();
    EXPECT_EQ(host.wait(), 0);
    EXPECT_TRUE(query(user.state_path(), "SELECT * FROM desktop_connection_profile").empty());
  }
  EXPECT_FALSE(fs::exists(logs()));
}

using BrowserLoginClaim = ProfileFixture;

// A ticket is used up by the one claim that succeeds. Each refusal before that is followed by a
// count, to show that a wrong attempt does not cost the user the ticket.
TEST_F(BrowserLoginClaim, TicketFromTheDesktopIsRedeemedOnce) {
  const auto issued = driver({"issue-ticket", "owner-1", std::string(profile_id), "9999999999"});
  ASSERT_TRUE(issued.value.is_string()) << issued.line;
  const std::string ticket = issued.value;
  std::string upper = ticket;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string url(shopdesk::build::seller_login_url);
  auto claim = [](const std::string& t, const std::string& u) {
    return json{{"version", 5}, {"type", "browser_login_claim"}, {"ticket", t}, {"loginUrl", u}}.dump();
  };
  // Counts the rows still in the profile database: "1" while the ticket can be redeemed, "0"
  // afterwards.
  auto tickets = [&] { return query(profiles(), "SELECT count(*) FROM browser_login_ticket")[0][0]; };
  const std::string refused = R"({"ok":false,"type":"browser_login_claim","version":5})";

  // The ticket and address are right, but this origin may not make claims at all, so it gets the
  // same refusal as a wrong ticket.
  auto without_claims = start(host_path, dispatch_origin());
  EXPECT_EQ(exchange(without_claims, claim(ticket, url)), refused);
  without_claims.close_stdin();
  EXPECT_EQ(without_claims.wait(), 0);
  EXPECT_EQ(tickets(), "1");

  auto host = start(host_path, login_origin());
  EXPECT_EQ(exchange(host, claim(upper, url)), refused);
  // The address must match to the character; a slash at its end is enough to be refused.
  EXPECT_EQ(exchange(host, claim(ticket, url + "/")), refused);
  EXPECT_EQ(tickets(), "1");
  // A fifth key makes it no claim at all.
  EXPECT_EQ(exchange(host, R"({"version":5,"type":"browser_login_claim","ticket":")" + ticket + R"(","loginUrl":")" +
                               url + R"(","extra":1})"),
            R"({"error":"协议版本或操作不受支持","ok":false,"version":2})");

  // The same four values are also accepted as an array, in the order version, type, ticket,
  // address. This is the claim that succeeds and removes the ticket.
  EXPECT_EQ(exchange(host, json::array({5, "browser_login_claim", ticket, url}).dump()),
            R"({"account":"+8613800138000","ok":true,"password":"pw-秘密","type":"browser_login_claim","version":5})");
  EXPECT_EQ(tickets(), "0");
  // The second use is refused like any other bad ticket, and the session goes on to end normally.
  EXPECT_EQ(exchange(host, claim(ticket, url)), refused);
  host.close_stdin();
  EXPECT_EQ(host.wait(), 0);
  EXPECT_FALSE(fs::exists(logs()));
}

// The ticket itself is good, so the refusal comes from the desktop being gone. The ticket stays in
// the database, since a refused claim does not consume it.
TEST_F(BrowserLoginClaim, RefusedWhileTheDesktopIsNotRunning) {
  const auto issued = driver({"issue-ticket", "owner-1", std::string(profile_id), "9999999999"});
  ASSERT_TRUE(issued.value.is_string()) << issued.line;
  // The fixture's helper process holds the desktop lock until its input ends. Waiting for its exit
  // makes sure that the lock is free before the host starts.
  lock_->process.close_stdin();
  ASSERT_EQ(lock_->process.wait(), 0);
  auto host = start(host_path, login_origin());
  EXPECT_EQ(exchange(host, json{{"version", 5}, {"type", "browser_login_claim"}, {"ticket", issued.value},
                                {"loginUrl", shopdesk::build::seller_login_url}}
                               .dump()),
            R"({"ok":false,"type":"browser_login_claim","version":5})");
  EXPECT_EQ(query(profiles(), "SELECT count(*) FROM browser_login_ticket")[0][0], "1");
  host.close_stdin();
  EXPECT_EQ(host.wait(), 0);
}

}  // namespace
}  // namespace blackbox
