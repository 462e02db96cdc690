// The launch decision against a real profile database, state database and
// log files; discovery, the extension state and the process start are the
// seams a test sets. The start seam records every call and, where a case
// needs it, really starts the probe program in the browser's place.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "desktop_core/browser_login.hpp"
#include "desktop_core/plugin_port.hpp"
#include "desktop_core/secret.hpp"
#include "desktop_core/uuid.hpp"
#include "launch/browser_launch.hpp"
#include "launch/extension_setup_page.hpp"
#include "platform/crypto.hpp"
#include "platform/process_start.hpp"
#include "probe.hpp"
#include "same_second.hpp"
#include "shell_fixture.hpp"
#include "temp_state.hpp"
#include "shopdesk/build_settings.hpp"

namespace {

using model::Browser;
using model::BrowserOpen;
using model::OfficialPluginStatus;
using model::ProfileLaunchMode;
namespace fs = std::filesystem;

// The owner key is stored with each profile row and passed to each launch, and the two must match
// for the profile to be found. The two accounts differ in what they allow: the mobile number can
// be prefilled on the log-in page, the e-mail address cannot.
constexpr std::string_view owner = "https://multistore.example|account-1";
constexpr std::string_view mobile = "13800138000";
constexpr std::string_view email = "seller@example.com";

// One call to the start seam, held as copies because the arguments arrive as a span over the
// caller's storage. An empty folder means that no working folder was asked for.
struct StartCall {
  fs::path program;
  std::vector<std::string> args;
  std::optional<fs::path> folder;
};

// Puts a profile row into the real database, sets what the seams report for its folder, launches
// it, and then reads the recorded starts, the hand-over rows and the log. The seams read the maps
// below at call time, so a test may fill them after SetUp, but before launch.
class LaunchTest : public zarn::testing::ShellTest {
 protected:
  // The shell is set up first, and the profile and state databases are then addressed in its data
  // folder. The log-in tables are created here because count gives -1 when its query cannot be
  // prepared.
  void SetUp() override {
    start();
    ASSERT_TRUE(app_->setup().has_value()) << app_->setup().error();
    profiles_ = zarn::app::browser_profiles_state(data_dir());
    store_ = desktop_core::StateStore{data_dir() / "state.sqlite3"};
    auto db = zarn::app::open_browser_profiles_db(profiles_);
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
    ASSERT_TRUE(desktop_core::create_browser_login_tables(db_).has_value());
    launch_test::record_probe_into(home_.root() / "probe.txt");
    // A kind without an entry counts as not installed, which is how each test begins.
    services_.discover = [this](Browser kind) -> std::optional<fs::path> {
      if (auto found = executables_.find(kind); found != executables_.end()) return found->second;
      return std::nullopt;
    };
    // A folder nobody has set reports the official extension as missing, so a plain profile leads
    // to the setup page in Chrome and Edge.
    services_.install_state = [this](const fs::path& folder) {
      auto found = install_states_.find(folder);
      return found == install_states_.end() ? OfficialPluginStatus::Missing : found->second;
    };
    // Answers for the log-in extension's id alone; a question about another id gets default
    // preferences. An enabled answer also carries the folder in which its page file is looked for.
    services_.read_preferences = [this](const fs::path& folder, std::string_view id) {
      auto found = login_extension_.find(folder);
      if (id != shopdesk::build::dispatch_login_extension_id || found == login_extension_.end())
        return zarn::app::ExtensionPreferences{};
      return zarn::app::ExtensionPreferences{zarn::app::ExtensionPreferences::Outcome::Enabled, found->second};
    };
    // The call is recorded before a failure is returned, so starts_ counts attempts, not
    // successes. With really_start_ the probe runs in place of the given program but with the
    // given arguments and folder.
    services_.start = [this](const fs::path& program, std::span<const std::string> args,
                             const std::optional<fs::path>& folder) -> zarn::cloud::Result<void> {
      starts_.push_back({program, {args.begin(), args.end()}, folder});
      if (start_fails_) return std::unexpected(std::string("refused"));
      if (really_start_) {
        auto started = platform::start_detached(launch_test::probe_program, args, folder);
        if (!started) return std::unexpected(started.error().message);
      }
      return {};
    };
    // This file is not created; tests compare the path written into the manifest, and nothing runs
    // it.
    services_.native_host = home_.root() / "install" / "zarn-temu-native-host";
  }

  // Inserts the row directly instead of through the save command, so a test can choose a foreign
  // owner, an unknown browser or an id that is no UUID. By default each profile gets a new UUID
  // and revision 1, the revision that folder_of also assumes.
  std::int64_t add_profile(std::string_view browser, std::string_view account, std::string_view profile_owner = owner,
                           std::string profile_id = desktop_core::new_uuid_v4_text(), std::int64_t revision = 1) {
    // Account and password are stored as protected blobs because the launch has to recover the
    // account to tell a mobile number from an e-mail address.
    auto account_blob = desktop_core::protect_with_dpapi(account);
    auto password_blob = desktop_core::protect_with_dpapi("secret-password");
    EXPECT_TRUE(account_blob && password_blob);
    auto insert = db_.prepare(
        "INSERT INTO browser_profile(browser, account_label, account_blob, password_blob, profile_revision, owner_key, "
        "profile_id) VALUES(:browser, 'label', :account, :password, :revision, :owner, :profile_id)");
    EXPECT_TRUE(insert.has_value());
    EXPECT_TRUE(insert->bind_named({{":browser", browser},
                                    {":account", std::span<const std::uint8_t>(*account_blob)},
                                    {":password", std::span<const std::uint8_t>(*password_blob)},
                                    {":revision", revision},
                                    {":owner", profile_owner},
                                    {":profile_id", std::string_view(profile_id)}}));
    EXPECT_TRUE(insert->run().has_value());
    // The row id names the profile's folder, while tickets, prefill requests and ports go by the
    // profile_id text. The map ties the two together for the helpers below.
    const auto id = db_.last_insert_rowid();
    profile_ids_[id] = profile_id;
    return id;
  }

  // Row 7 at revision 2 gives browser-profiles/7/2 under the data folder. The extension maps use
  // this path as their key, so it must equal the folder the launch computes.
  fs::path folder_of(std::int64_t id, std::int64_t revision = 1) const {
    return data_dir() / "browser-profiles" / std::to_string(id) / std::to_string(revision);
  }
  // An installed executable of the kind (the probe, under the kind's name).
  fs::path install(Browser kind) {
    // The enum value is the index into browser_names, so both must keep the same order.
    const auto folder = home_.root() / "programs" / std::string(model::browser_names[static_cast<std::size_t>(kind)]);
    fs::create_directories(folder);
    // The folder exists but the program file is not written. That is enough because the fixture's
    // start seam runs the probe, if it runs anything.
    executables_[kind] = folder / "program";
    return executables_[kind];
  }
  // The log-in extension enabled in the profile, with its page file or not.
  void add_login_extension(std::int64_t id, bool with_page) {
    // Each profile has its own extension folder, so a page file made for one cannot turn up for
    // another.
    const auto folder = home_.root() / "login-extension" / std::to_string(id);
    fs::create_directories(folder);
    if (with_page) std::ofstream(folder / "desktop-login.html") << "<!doctype html>";
    // Stored under the revision 1 folder; a profile added with another revision would not see this
    // extension.
    login_extension_[folder_of(id)] = folder;
  }
  // Marks the profile's plugin as connected by registering a port in the state database under the
  // profile_id text. Call it after add_profile, since the map would otherwise supply an empty id.
  void connect_port(std::int64_t id) {
    ASSERT_TRUE(desktop_core::register_plugin_port(store_.path, "port-" + std::to_string(id), profile_ids_[id]));
  }

  // An expiry of 0 stands for ten minutes from now, so a log-in that has ended must be given as a
  // real past time. The owner is fixed, and rows of other owners are reached only by their id.
  zarn::cloud::Result<ProfileLaunchMode> launch(std::int64_t id, std::optional<BrowserOpen> intent,
                                                std::int64_t expiry = 0) {
    return zarn::app::open_browser_profile_as_owner(profiles_, store_, services_, owner,
                                                    expiry ? expiry : now() + 600, id, intent);
  }

  // Counts one profile's rows. The table name is joined into the text because SQL cannot bind an
  // identifier, so pass literals only. A failed query gives -1, which cannot be mistaken for an
  // expected 0 or 1.
  std::int64_t count(const std::string& table, std::int64_t id) {
    auto select = db_.prepare("SELECT count(*) FROM " + table + " WHERE profile_id = :profile_id");
    if (!select || !select->bind_named({{":profile_id", std::string_view(profile_ids_[id])}})) return -1;
    auto row = select->next_row<std::int64_t>();
    return row && *row ? std::get<0>(**row) : -1;
  }

  static std::int64_t now() { return test_support::unix_now(); }
  std::string logs() const { return log_text(""); }
  // The whole line that holds `needle`, or "".
  std::string log_line(std::string_view needle) const {
    // In "a\nWARN x\n" the needle "x" is at 7, the line breaks around it are at 1 and 8, and the
    // result is the six characters from 2, "WARN x".
    const auto text = logs();
    const auto at = text.find(needle);
    if (at == std::string::npos) return {};
    const auto begin = text.rfind('\n', at);
    const auto end = text.find('\n', at);
    // On the first line there is no earlier break and the cut starts at 0. Without a later break
    // the length is larger than the text, and substr stops at its end.
    return text.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1));
  }

  zarn::app::BrowserProfiles profiles_;
  // A copy that launch and connect_port both use, so changing its path redirects both.
  desktop_core::StateStore store_;
  // The test's own connection; launch is given profiles_ instead, so what count sees has really
  // reached the database.
  desktop_core::sql::Connection db_;
  zarn::app::LaunchServices services_;
  std::map<Browser, fs::path> executables_;
  // Keyed by the profile's revision folder, as is login_extension_, whose values are the folders
  // the extension itself lies in.
  std::map<fs::path, OfficialPluginStatus> install_states_;
  std::map<fs::path, fs::path> login_extension_;
  // From row id to profile_id text, filled by add_profile.
  std::map<std::int64_t, std::string> profile_ids_;
  std::vector<StartCall> starts_;
  // Takes precedence over really_start_, so nothing runs when both are set.
  bool start_fails_ = false;
  bool really_start_ = false;
};

TEST_F(LaunchTest, ProfileWithoutExtensionOpensTheSetupPageInItsOwnFolder) {
  really_start_ = true;
  const auto program = install(Browser::Chrome);
  const auto id = add_profile("chrome", email);
  // No intent is given, and the log line below shows that this is treated as Open.
  auto mode = launch(id, std::nullopt);
  ASSERT_TRUE(mode.has_value()) << mode.error();
  EXPECT_EQ(*mode, ProfileLaunchMode::Setup);

  const auto folder = folder_of(id);
  const auto page = folder / "valtmoren-extension-setup.html";
  ASSERT_EQ(starts_.size(), 1u);
  EXPECT_EQ(starts_[0].program, program);
  // The whole argument list is compared in order, since an extra switch would change how the
  // user's browser behaves. The part after # tells the page which browser it is shown in.
  EXPECT_EQ(starts_[0].args, (std::vector<std::string>{"--user-data-dir=" + folder.string(),
                                                       "--profile-directory=Default",
                                                       zarn::app::file_url_of(page) + "#chrome"}));
  // A browser gets no working folder of its own, unlike a vendor client.
  EXPECT_FALSE(starts_[0].folder.has_value());
  ASSERT_TRUE(fs::is_regular_file(page));
  std::ifstream in(page);
  const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The written page may hold no double underscore at all, so text added to it with one fails
  // here.
  EXPECT_EQ(html.find("__"), std::string::npos);
  EXPECT_NE(html.find("<title>Valtmoren插件安装教程</title>"), std::string::npos);

  const auto log = logs();
  EXPECT_NE(log.find(fmt::format("event=browser_open_requested profile={} browser=chrome intent=Open mode=Setup",
                                 zarn::app::profile_log_value(profile_ids_[id]))),
            std::string::npos)
      << log;
  const auto probe = launch_test::wait_for_probe(home_.root() / "probe.txt");
  ASSERT_TRUE(probe.has_value());
  // The probe leaves out its own program name, so its list can be compared directly with the
  // arguments handed to the seam.
  EXPECT_EQ(probe->args, starts_[0].args);
  EXPECT_EQ(probe->fds, (std::vector<int>{0, 1, 2}));
}

TEST_F(LaunchTest, TheHostManifestIsInTheFolderBeforeTheBrowserStarts) {
  install(Browser::Edge);
  const auto id = add_profile("edge", email);
  // Replaces the recording seam so that the checks run at the moment of the start. Looking for the
  // manifest after launch returns could not tell whether it was written before or after.
  services_.start = [&](const fs::path&, std::span<const std::string>, const std::optional<fs::path>&)
      -> zarn::cloud::Result<void> {
    const auto manifest = folder_of(id) / "NativeMessagingHosts" / "com.zarn.shopdesk.json";
    EXPECT_TRUE(fs::is_regular_file(manifest));
    auto parsed = nlohmann::json::parse(std::ifstream(manifest), nullptr, false);
    EXPECT_EQ(parsed.value("path", ""), services_.native_host.string());
    EXPECT_EQ(parsed.value("type", ""), "stdio");
    EXPECT_EQ(parsed.value("name", ""), "com.zarn.shopdesk");
    const auto origins = parsed.value("allowed_origins", nlohmann::json::array());
    // The log-in extension must be among the allowed origins, and others may stand beside it.
    EXPECT_NE(std::find(origins.begin(), origins.end(),
                        fmt::format("chrome-extension://{}/", shopdesk::build::dispatch_login_extension_id)),
              origins.end());
    return {};
  };
  ASSERT_TRUE(launch(id, BrowserOpen::Manual).has_value());
}

TEST_F(LaunchTest, AnInstalledRegistrationIsTheManifestWithTheHostsAbsolutePath) {
  const auto host = services_.native_host;
  fs::create_directories(host.parent_path());
  const std::string origin = fmt::format("chrome-extension://{}/", shopdesk::build::official_extension_id);
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before native_host_manifest reads it.
  std::ofstream(host.parent_path() / "official-native-host.json")
      << R"({"name":"com.zarn.shopdesk","description":"d","path":"zarn-temu-native-host","type":"stdio","allowed_origins":[")"
      << origin << R"("]})";
  const auto manifest = zarn::app::native_host_manifest(host);
  EXPECT_EQ(manifest.file_name, "com.zarn.shopdesk.json");
  // The relative path becomes the host's absolute path, and all other text, including the order of
  // the keys, stays as in the registration.
  EXPECT_EQ(manifest.text, R"({"name":"com.zarn.shopdesk","description":"d","path":")" + host.string() +
                               R"(","type":"stdio","allowed_origins":[")" + origin + R"("]})");
  // A name that is no host name never becomes a file name.
  std::ofstream(host.parent_path() / "official-native-host.json")
      << R"({"name":"../../evil","path":"x","type":"stdio","allowed_origins":[]})";
  // The second write replaced the registration beside the host. Its name would climb out of the
  // manifest folder, so the fixed file name is used instead.
  EXPECT_EQ(zarn::app::native_host_manifest(host).file_name, "com.zarn.shopdesk.json");
}

// A program in the installer's layout names its host and itself through
// `current`, whether started through the link or from the folder it names,
// so a browser left running and the next session's start survive a switch;
// a program elsewhere names what lies beside it.
TEST(InstalledPaths, AProgramInTheSwitchableLayoutNamesItsHostAndItselfThroughCurrent) {
  test_support::TempHome home;
  // The probe inherits this environment, and a host path set there would hide the one derived from
  // the program's own location.
  test_support::set_env(shopdesk::build::seam::native_host, std::nullopt);
  const auto root = home.root() / "lib" / "zarn-shopdesk";
  const auto folder = root / "shopdesk-0.1.1-abc123";
  fs::create_directories(folder);
  // Copied rather than linked, so that the program really lies in the version folder.
  fs::copy_file(SHOPDESK_INSTALLED_PATHS_PROBE, folder / "zarn-shopdesk");
  // A stub that is not run; the test compares its path.
  std::ofstream(folder / "zarn-temu-native-host") << "#!/bin/sh\n";
  // The link target is relative, so it resolves beside the link, inside root.
  fs::create_directory_symlink("shopdesk-0.1.1-abc123", root / "current");
  const auto outside = home.root() / "elsewhere";
  fs::create_directories(outside);
  fs::copy_file(SHOPDESK_INSTALLED_PATHS_PROBE, outside / "zarn-shopdesk");

  struct Case {
    const char* name;
    fs::path program;
    fs::path names;  // the folder the host and the program are named in
  };
  // The first two rows reach the same file by different paths and must name the same folder; the
  // third has no `current` to go through.
  const Case cases[] = {
      {"through the link", root / "current" / "zarn-shopdesk", root / "current"},
      {"from the version folder", folder / "zarn-shopdesk", root / "current"},
      {"outside a layout", outside / "zarn-shopdesk", outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto user_data = home.root() / "profile";
    // Without this, the manifest of the previous case could pass for the one this run should
    // write.
    fs::remove_all(user_data);
    // The shell sees each path in single quotes, so the temporary folder's path must not contain
    // one. The probe returns non-zero when the manifest or the autostart entry cannot be written.
    ASSERT_EQ(std::system(("'" + c.program.string() + "' '" + user_data.string() + "'").c_str()), 0);
    const auto manifest =
        nlohmann::json::parse(std::ifstream(user_data / "NativeMessagingHosts" / "com.zarn.shopdesk.json"));
    EXPECT_EQ(manifest.value("path", ""), (c.names / "zarn-temu-native-host").string());
    std::ifstream entry(home.root() / "config" / "autostart" / "com.zarn.shopdesk.desktop");
    const std::string text((std::istreambuf_iterator<char>(entry)), std::istreambuf_iterator<char>());
    // The line breaks at both ends make this match the whole Exec line, so a further argument or a
    // different path before it fails.
    EXPECT_NE(text.find("\nExec=\"" + (c.names / "zarn-shopdesk").string() + "\" \"--tray\"\n"), std::string::npos)
        << text;
  }
}

TEST_F(LaunchTest, ManualOpensTheSellerCentreAndLeavesNoHandOverRows) {
  install(Browser::Chrome);
  // A mobile number could be prefilled, so the empty tables below follow from the Manual intent
  // and not from the account. The extension is missing too, yet no setup page appears.
  const auto id = add_profile("chrome", mobile);
  auto mode = launch(id, BrowserOpen::Manual);
  ASSERT_TRUE(mode.has_value()) << mode.error();
  EXPECT_EQ(*mode, ProfileLaunchMode::Manual);
  ASSERT_EQ(starts_.size(), 1u);
  EXPECT_EQ(starts_[0].args.back(), std::string(shopdesk::build::seller_centre_url));
  EXPECT_EQ(count("browser_login_ticket", id), 0);
  EXPECT_EQ(count("browser_prefill_request", id), 0);
}

TEST_F(LaunchTest, EdgeWithTheLoginExtensionGetsAOneTimeTicketPage) {
  install(Browser::Edge);
  const auto id = add_profile("edge", mobile);
  add_login_extension(id, true);
  auto mode = launch(id, BrowserOpen::Open);
  // Taken after the launch, so the ticket was issued at this time or earlier. Issued at 1000 it
  // ends at 1120 at the latest, which is within 1001 + 120 if the clock has moved on one second.
  const auto launched_at = now();
  ASSERT_TRUE(mode.has_value()) << mode.error();
  EXPECT_EQ(*mode, ProfileLaunchMode::Assisted);
  ASSERT_EQ(starts_.size(), 1u);
  const auto page = starts_[0].args.back();
  const std::string prefix =
      fmt::format("chrome-extension://{}/desktop-login.html#", shopdesk::build::dispatch_login_extension_id);
  ASSERT_TRUE(page.starts_with(prefix)) << page;
  // The ticket travels in the fragment, after the #, and is the rest of the address.
  const auto ticket = page.substr(prefix.size());
  EXPECT_TRUE(desktop_core::is_hyphenated_uuid(ticket)) << ticket;

  auto rows = db_.prepare("SELECT digest, expires_at FROM browser_login_ticket WHERE profile_id = :profile_id");
  ASSERT_TRUE(rows && rows->bind_named({{":profile_id", std::string_view(profile_ids_[id])}}));
  auto row = rows->next_row<std::vector<std::uint8_t>, std::int64_t>();
  ASSERT_TRUE(row && *row);
  // The table keeps a digest instead of the ticket itself. It is taken over the hyphenated text
  // exactly as it stands in the address, not over the sixteen bytes of the UUID.
  const auto digest = platform::sha256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(ticket.data()), ticket.size()));
  EXPECT_EQ(std::get<0>(**row), std::vector<std::uint8_t>(digest.begin(), digest.end()));
  EXPECT_LE(std::get<1>(**row), launched_at + 120);
  EXPECT_EQ(count("browser_login_ticket", id), 1);
}

// Which mode each profile gets, and whether anything starts.
TEST_F(LaunchTest, DecisionTable) {
  // One row is a profile, the state of the machine around it, and the expected answer.
  struct Case {
    const char* name;
    const char* browser;
    std::string_view account;
    std::optional<BrowserOpen> intent;
    bool executable;
    OfficialPluginStatus extension;
    int login_extension;  // 0 none, 1 enabled without its page, 2 with the page
    bool port_live;
    // A mode means the launch succeeds; a text is the exact error it must return.
    std::variant<ProfileLaunchMode, std::string_view> answer;
    // The words "setup" and "ticket" stand for pages whose address depends on the profile or
    // changes per launch; other values are compared in full.
    std::string page;  // the start page, empty when nothing starts
  };
  const auto E = OfficialPluginStatus::Enabled;
  const auto M = OfficialPluginStatus::Missing;
  const std::string home(shopdesk::build::seller_centre_url);
  const std::string login = zarn::app::seller_centre_login_page();
  // The Login rows show the order of choice. A mobile number with the extension enabled starts the
  // log-in page, with only a live port it is handed to the running browser, and with neither it
  // gets the setup page. An e-mail address is treated as Open even when a port is live. Prefill is
  // stricter: without the extension or a port it is refused rather than led to setup.
  const Case cases[] = {
      {"edge login extension without its page", "edge", email, BrowserOpen::Open, true, M, 1, false,
       ProfileLaunchMode::Setup, "setup"},
      {"chrome never gets the ticket page", "chrome", email, BrowserOpen::Open, true, M, 2, false,
       ProfileLaunchMode::Setup, "setup"},
      {"edge manual never issues a ticket", "edge", email, BrowserOpen::Manual, true, M, 2, false,
       ProfileLaunchMode::Manual, home},
      {"edge confirm with the login extension", "edge", email, BrowserOpen::ConfirmExtension, true, M, 2, false,
       ProfileLaunchMode::Assisted, "ticket"},
      {"360 without extension opens home", "browser360", email, BrowserOpen::Open, true, M, 0, false,
       ProfileLaunchMode::Manual, home},
      {"enabled extension opens home", "chrome", email, BrowserOpen::Open, true, E, 0, false,
       ProfileLaunchMode::Manual, home},
      {"confirm without extension", "chrome", email, BrowserOpen::ConfirmExtension, true, M, 0, false,
       zarn::app::extension_still_missing_text, ""},
      {"confirm with extension", "chrome", email, BrowserOpen::ConfirmExtension, true, E, 0, false,
       ProfileLaunchMode::Manual, home},
      {"login mobile enabled prefills", "chrome", mobile, BrowserOpen::Login, true, E, 0, false,
       ProfileLaunchMode::Prefill, login},
      {"login +86 mobile enabled prefills", "edge", "+8613800138000", BrowserOpen::Login, true, E, 0, false,
       ProfileLaunchMode::Prefill, login},
      {"login email opens as open", "chrome", email, BrowserOpen::Login, true, E, 0, true,
       ProfileLaunchMode::Manual, home},
      {"login email without extension gets setup", "chrome", email, BrowserOpen::Login, true, M, 0, false,
       ProfileLaunchMode::Setup, "setup"},
      {"login mobile connected", "chrome", mobile, BrowserOpen::Login, true, M, 0, true,
       ProfileLaunchMode::PrefillConnected, ""},
      {"login mobile not connected", "chrome", mobile, BrowserOpen::Login, true, M, 0, false,
       ProfileLaunchMode::Setup, "setup"},
      {"login mobile, 360 not installed, not connected", "browser360", mobile, BrowserOpen::Login, false, E, 0,
       false, ProfileLaunchMode::ManualInBrowser, ""},
      {"prefill enabled", "chrome", mobile, BrowserOpen::Prefill, true, E, 0, false, ProfileLaunchMode::Prefill,
       login},
      {"prefill connected, chrome not installed", "chrome", mobile, BrowserOpen::Prefill, false, E, 0, true,
       ProfileLaunchMode::PrefillConnected, ""},
      {"prefill connected with email", "chrome", email, BrowserOpen::Prefill, true, M, 0, true,
       zarn::app::prefill_unsupported_text, ""},
      {"prefill not connected", "chrome", mobile, BrowserOpen::Prefill, true, M, 0, false,
       zarn::app::plugin_not_connected_text, ""},
      {"chrome not installed", "chrome", email, BrowserOpen::Open, false, M, 0, false,
       zarn::app::browser_missing_text, ""},
      {"360 not installed", "browser360", email, std::nullopt, false, M, 0, false,
       ProfileLaunchMode::ManualInBrowser, ""},
      {"360 not installed, confirm", "browser360", email, BrowserOpen::ConfirmExtension, false, M, 0, false,
       zarn::app::browser_missing_text, ""},
      {"ziniao not installed", "ziniao", email, BrowserOpen::Manual, false, M, 0, false,
       ProfileLaunchMode::ManualInBrowser, ""},
      {"ziniao confirm", "ziniao", email, BrowserOpen::ConfirmExtension, true, M, 0, false,
       zarn::app::browser_missing_text, ""},
      {"unknown browser text", "firefox", email, BrowserOpen::Open, true, M, 0, false,
       zarn::app::browser_missing_text, ""},
      {"extensions page chrome", "chrome", email, BrowserOpen::Extensions, true, M, 0, false,
       ProfileLaunchMode::Manual, "chrome://extensions/"},
      {"extensions page edge", "edge", email, BrowserOpen::Extensions, true, M, 0, false, ProfileLaunchMode::Manual,
       "edge://extensions/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts and executables are not tied to a profile and are cleared for each row. The extension
    // states, ports and request rows belong to the newly added profile, so earlier rows cannot
    // affect it.
    starts_.clear();
    executables_.clear();
    const auto id = add_profile(c.browser, c.account);
    if (c.executable) {
      // The name is turned into its enum value by its place in browser_names. "firefox" is not in
      // the list, so nothing is installed for it although its row asks for an executable.
      if (auto kind = std::ranges::find(model::browser_names, std::string_view(c.browser));
          kind != model::browser_names.end())
        install(static_cast<Browser>(kind - model::browser_names.begin()));
    }
    install_states_[folder_of(id)] = c.extension;
    if (c.login_extension) add_login_extension(id, c.login_extension == 2);
    if (c.port_live) connect_port(id);
    auto answer = launch(id, c.intent);
    // A failed ASSERT below ends the whole test, so the rows after it are not tried; the trace
    // names the row that failed.
    if (const auto* mode = std::get_if<ProfileLaunchMode>(&c.answer)) {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(*answer, *mode);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), std::get<std::string_view>(c.answer));
    }
    const bool vendor = std::string_view(c.browser) == "ziniao";
    // Rows that start nothing stop here, before the request count. The stored request of a
    // connected prefill is checked in a test of its own.
    if (c.page.empty() || vendor) {
      EXPECT_TRUE(starts_.empty());
      continue;
    }
    ASSERT_EQ(starts_.size(), 1u);
    const auto& page = starts_[0].args.back();
    // The ending covers the fragment too, so Edge must get #edge and Chrome #chrome.
    if (c.page == "setup")
      EXPECT_TRUE(page.ends_with("valtmoren-extension-setup.html#" + std::string(c.browser))) << page;
    else if (c.page == "ticket")
      EXPECT_TRUE(page.starts_with("chrome-extension://")) << page;
    else
      EXPECT_EQ(page, c.page);
    // Exactly one request is stored when the answer is Prefill, and none for the other modes that
    // start a browser.
    const bool prefill = answer && *answer == ProfileLaunchMode::Prefill;
    EXPECT_EQ(count("browser_prefill_request", id), prefill ? 1 : 0);
  }
}

TEST_F(LaunchTest, ConnectedPrefillStartsNothingAndStoresTheRequest) {
  install(Browser::Chrome);
  const auto id = add_profile("chrome", mobile);
  // The extension state stays at missing, so the live port alone is what allows the prefill.
  connect_port(id);
  auto mode = launch(id, BrowserOpen::Prefill);
  ASSERT_TRUE(mode.has_value()) << mode.error();
  EXPECT_EQ(*mode, ProfileLaunchMode::PrefillConnected);
  EXPECT_TRUE(starts_.empty());
  // The running browser gets its prefill through this row, since no start page carries it.
  EXPECT_EQ(count("browser_prefill_request", id), 1);
  EXPECT_NE(logs().find(fmt::format("event=browser_prefill_requested profile={} browser=chrome",
                                    zarn::app::profile_log_value(profile_ids_[id]))),
            std::string::npos);
}

TEST_F(LaunchTest, PrefillWithoutALivePortIsRefusedWithItsReason) {
  install(Browser::Chrome);
  const auto id = add_profile("chrome", mobile);
  auto mode = launch(id, BrowserOpen::Prefill);
  ASSERT_FALSE(mode.has_value());
  // The text is spelled out instead of taken from the constant, so a changed wording is noticed
  // here.
  EXPECT_EQ(mode.error(), "请在对应浏览器中启用 Temu 插件，刷新连接后重试。");
  // The level is looked for on the very line that holds the reason, since a warning elsewhere in
  // the log would prove nothing.
  EXPECT_NE(log_line("reason=plugin_not_connected").find("WARN"), std::string::npos);
  EXPECT_NE(logs().find(fmt::format("event=browser_open_failed profile={} browser=chrome intent=Prefill "
                                    "reason=plugin_not_connected",
                                    zarn::app::profile_log_value(profile_ids_[id]))),
            std::string::npos)
      << logs();
  // A refused prefill must leave no request behind for a plugin that connects later.
  EXPECT_EQ(count("browser_prefill_request", id), 0);
}

TEST_F(LaunchTest, UnreadablePortListIsReportedAsSuch) {
  install(Browser::Chrome);
  const auto id = add_profile("chrome", mobile);
  // The folder does not exist, so the state database cannot be opened. This must be told apart
  // from a readable list without a live port, which gives plugin_not_connected.
  store_.path = home_.root() / "missing" / "state.sqlite3";
  auto mode = launch(id, BrowserOpen::Prefill);
  ASSERT_FALSE(mode.has_value());
  EXPECT_EQ(mode.error(), "暂无法读取正式插件连接状态。");
  EXPECT_NE(logs().find("reason=plugin_status_unavailable"), std::string::npos);
}

TEST_F(LaunchTest, VendorClientStartsInItsOwnFolderWithoutArguments) {
  const auto client = install(Browser::Ziniao);
  const auto id = add_profile("ziniao", email);
  auto mode = launch(id, BrowserOpen::Open);
  ASSERT_TRUE(mode.has_value()) << mode.error();
  EXPECT_EQ(*mode, ProfileLaunchMode::VendorClient);
  ASSERT_EQ(starts_.size(), 1u);
  EXPECT_EQ(starts_[0].program, client);
  // Nothing about the profile is passed on: a vendor client gets no user-data folder and no start
  // page.
  EXPECT_TRUE(starts_[0].args.empty());
  // The working folder is the one that holds the client's program.
  EXPECT_EQ(starts_[0].folder, client.parent_path());
  EXPECT_NE(logs().find("browser=ziniao intent=Open mode=vendor_client"), std::string::npos);

  // The same profile is launched again with a failing start. The log still holds the first launch,
  // so the check below looks for a reason that only the failure writes.
  start_fails_ = true;
  mode = launch(id, BrowserOpen::Manual);
  ASSERT_FALSE(mode.has_value());
  EXPECT_EQ(mode.error(), zarn::app::vendor_client_spawn_failed_text);
  EXPECT_NE(logs().find("reason=vendor_client_spawn_failed"), std::string::npos);
}

TEST_F(LaunchTest, MissingBrowserAndGuidanceAreLogged) {
  // Nothing is installed in this test. Chrome then fails with an error, while zhanfu succeeds with
  // ManualInBrowser and is logged as guided.
  const auto chrome = add_profile("chrome", email);
  auto mode = launch(chrome, BrowserOpen::Open);
  ASSERT_FALSE(mode.has_value());
  EXPECT_EQ(mode.error(), "未检测到浏览器，请安装后重新检测。");
  EXPECT_NE(logs().find("browser=chrome intent=Open reason=browser_executable_missing"), std::string::npos);
  const auto zhanfu = add_profile("zhanfu", email);
  mode = launch(zhanfu, BrowserOpen::Manual);
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(*mode, ProfileLaunchMode::ManualInBrowser);
  EXPECT_NE(logs().find(fmt::format("event=browser_open_guided profile={} browser=zhanfu intent=Manual",
                                    zarn::app::profile_log_value(profile_ids_[zhanfu]))),
            std::string::npos);
}

TEST_F(LaunchTest, AFailedStartRemovesTheTicketItIssued) {
  install(Browser::Edge);
  const auto id = add_profile("edge", mobile);
  add_login_extension(id, true);
  // The ticket is counted inside the start seam because the browser may open its page at once, so
  // the row must already be stored. After the failure nobody can use that ticket, and the count
  // below must be back to 0.
  services_.start = [&](const fs::path&, std::span<const std::string>, const std::optional<fs::path>&)
      -> zarn::cloud::Result<void> {
    EXPECT_EQ(count("browser_login_ticket", id), 1);
    return std::unexpected(std::string("no such program"));
  };
  auto mode = launch(id, BrowserOpen::Open);
  ASSERT_FALSE(mode.has_value());
  EXPECT_EQ(mode.error(), "无法打开浏览器，请检查安装状态。");
  EXPECT_NE(logs().find("browser=edge intent=Open reason=browser_spawn_failed"), std::string::npos);
  EXPECT_EQ(count("browser_login_ticket", id), 0);
}

TEST_F(LaunchTest, ARealStartFailureIsAStartFailure) {
  really_start_ = true;
  // Neither the folder nor the program exists.
  executables_[Browser::Chrome] = home_.root() / "uninstalled" / "chrome";
  const auto id = add_profile("chrome", email);
  // The fixture's seam would run the probe whatever program it is given, so this one passes the
  // given path on. The test needs start_detached to report a program that cannot be run to its
  // caller, although the start is detached.
  services_.start = [](const fs::path& program, std::span<const std::string> args,
                       const std::optional<fs::path>& folder) -> zarn::cloud::Result<void> {
    auto started = platform::start_detached(program, args, folder);
    if (!started) return std::unexpected(started.error().message);
    return {};
  };
  auto mode = launch(id, BrowserOpen::Open);
  ASSERT_FALSE(mode.has_value());
  EXPECT_EQ(mode.error(), zarn::app::browser_spawn_failed_text);
}

TEST_F(LaunchTest, PrefillAfterStartFailsWhenTheLoginEndsTooSoon) {
  install(Browser::Chrome);
  const auto id = add_profile("chrome", mobile);
  // With the extension enabled, Login starts the browser first and stores the prefill request
  // afterwards.
  install_states_[folder_of(id)] = OfficialPluginStatus::Enabled;
  auto mode = launch(id, BrowserOpen::Login, now() + 2);
  // Two seconds of remaining log-in are too few for the request, while the usual ten minutes are
  // enough. The launch then fails although a browser has been started, so an error does not mean
  // that nothing runs.
  ASSERT_FALSE(mode.has_value());
  EXPECT_EQ(mode.error(), "本次店铺登录已失效，请从客户端重新打开。");
  EXPECT_EQ(starts_.size(), 1u);  // the browser already runs
  EXPECT_NE(logs().find("intent=Login reason=prefill_schedule_failed"), std::string::npos);
}

TEST_F(LaunchTest, RowsOfOtherOwnersAndGoneRowsAreDeleted) {
  install(Browser::Chrome);
  const auto other = add_profile("chrome", email, "https://multistore.example|account-2");
  // A row of another owner and an id that was never used must give the same text, so the answer
  // does not tell whether the row exists.
  for (const auto id : {other, std::int64_t{9999}}) {
    auto mode = launch(id, BrowserOpen::Open);
    ASSERT_FALSE(mode.has_value());
    EXPECT_EQ(mode.error(), "此浏览器配置已删除。");
  }
  EXPECT_TRUE(starts_.empty());
}

TEST_F(LaunchTest, ProfileLogValues) {
  // Capitals, missing hyphens, braces and the urn:uuid: prefix all come out as the same lower-case
  // hyphenated form inside Some(...). One wrong digit, the final g, makes the value None, as do
  // free text and an empty id.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"6F9619FF-8B86-D011-B42D-00C04FC964FF", "Some(6f9619ff-8b86-d011-b42d-00c04fc964ff)"},
      {"6f9619ff8b86d011b42d00c04fc964ff", "Some(6f9619ff-8b86-d011-b42d-00c04fc964ff)"},
      {"{6f9619ff-8b86-d011-b42d-00c04fc964ff}", "Some(6f9619ff-8b86-d011-b42d-00c04fc964ff)"},
      {"urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff", "Some(6f9619ff-8b86-d011-b42d-00c04fc964ff)"},
      {"legacy-profile", "None"},
      {"6f9619ff-8b86-d011-b42d-00c04fc964fg", "None"},
      {"", "None"},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(zarn::app::profile_log_value(text), value) << text;
}

TEST_F(LaunchTest, ProfileWhoseIdIsNoUuidStillLaunches) {
  install(Browser::Chrome);
  // The profile_id is only a key here and need not be a UUID. The log shows None instead of the
  // text, and the launch goes on.
  const auto id = add_profile("chrome", email, owner, "legacy-profile");
  // With the extension enabled, Open leads to Manual, the mode the log line must show.
  install_states_[folder_of(id)] = OfficialPluginStatus::Enabled;
  auto mode = launch(id, BrowserOpen::Open);
  ASSERT_TRUE(mode.has_value()) << mode.error();
  EXPECT_NE(logs().find("event=browser_open_requested profile=None browser=chrome intent=Open mode=Manual"),
            std::string::npos);
}

}  // namespace
