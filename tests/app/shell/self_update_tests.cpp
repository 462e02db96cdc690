// The self-update facility against the local update server: what the check
// offers, what the download reports and refuses, and the install step's
// hand-over to the installed installer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "release_package/minisign.hpp"
#include "shell/download_address.hpp"
#include "shell/self_update/self_update.hpp"
#include "deep_json.hpp"
#include "temp_state.hpp"
#include "update/updater.hpp"
#include "update_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace up = zarn::shell::self_update;

using update_server::bytes;
using update_server::read;

// Runs the updater against a local server: a test sets the feed and the package, has a check turn
// the feed into an offer, and passes that offer on to download or install. Facility owns the
// server and makes offers whose signed version may differ from the announced one. Install adds a
// program folder and a scripted installer under a temporary home, so that the hand-over can be
// read back from files. The tests of feed nesting, download addresses and progress throttling call
// their functions directly, without the server.
class Facility : public ::testing::Test {
 protected:
  // Each call builds a new updater that runs as version 0.1.1, so nothing but the offer carries
  // over from a check to a download or install. The default limit of 1 << 20, or 1048576 bytes,
  // leaves room for the largest package used here, 300'000 bytes.
  up::Updater updater(std::uint64_t limit = 1 << 20) {
    auto built = up::Updater::build({.endpoint = server.feed_url(),
                                     .pubkey = update_server::public_key(),
                                     .require_signed_version = true,
                                     .current_version = "0.1.1",
                                     .package_limit = limit});
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }
  // The feed offers `version` with `package`, signed for `signed_for`.
  up::OfferedUpdate offer(const std::string& package, const std::string& version = "0.2.0",
                          const std::string& signed_for = "0.2.0") {
    // The version stands in two places: in the feed, which the check compares, and in the signed
    // comment. When they differ the check still makes its offer, and the mismatch comes to light
    // in the download.
    server.set_feed(200, update_server::feed(version, "notes", "2026-03-01T08:00:00Z", server.package_url(),
                                             update_server::sign(package, "timestamp:1\tversion:" + signed_for)));
    auto checked = updater().check();
    EXPECT_TRUE(checked.has_value() && checked->has_value());
    // A failed EXPECT does not leave the function, so an empty offer is returned instead of
    // reading a result that isn't there.
    return checked && *checked ? **checked : up::OfferedUpdate{};
  }

  update_server::UpdateServer server;
};

TEST_F(Facility, CheckOffersOnlyANewerVersion) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> offered;  // none: nothing offered
    bool error;
  };
  // This test stops at the check and fetches no package, so one signature over a token text serves
  // the rows.
  const auto signature = update_server::sign("p", "version:0.2.0");
  const auto url = server.package_url();
  // A row ends in one of three ways: an error, nothing offered, or an offer. The version is
  // offered as the feed writes it, so "v0.2.0" keeps its v. By version order 0.1.1-rc.1 comes
  // before 0.1.1, so it is not newer than the running program.
  const Case cases[] = {
      {"204", 204, "", std::nullopt, false},
      {"newer", 200, update_server::feed("0.2.0", "n", "2026-03-01T00:00:00Z", url, signature), "0.2.0", false},
      {"newer with v", 200, update_server::feed("v0.2.0", std::nullopt, std::nullopt, url, signature), "v0.2.0", false},
      {"same", 200, update_server::feed("0.1.1", std::nullopt, std::nullopt, url, signature), std::nullopt, false},
      {"older", 200, update_server::feed("0.1.0", std::nullopt, std::nullopt, url, signature), std::nullopt, false},
      {"pre-release of the running one", 200, update_server::feed("0.1.1-rc.1", std::nullopt, std::nullopt, url, signature),
       std::nullopt, false},
      {"500", 500, "{}", std::nullopt, true},
      {"not json", 200, "<html>", std::nullopt, true},
      {"no version", 200, R"({"platforms":{}})", std::nullopt, true},
      {"bad time", 200, update_server::feed("0.2.0", std::nullopt, "yesterday", url, signature), std::nullopt, true},
      {"no package for linux", 200, R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_feed(c.status, c.body);
    auto checked = updater().check();
    // The result has two layers: the outer one says whether the check worked, the inner one
    // whether there is anything to offer. Being up to date is a success with an empty inner value.
    ASSERT_EQ(!checked.has_value(), c.error) << (checked ? "" : checked.error());
    // A failed check holds no inner value, so the lines below must not look for one.
    if (c.error) continue;
    ASSERT_EQ(checked->has_value(), c.offered.has_value());
    if (c.offered) {
      EXPECT_EQ((*checked)->version, *c.offered);
    }
  }
}

TEST_F(Facility, OfferCarriesNotesTimeAndPackage) {
  const auto update = offer("pkg");
  EXPECT_EQ(update.notes, "notes");
  // The time is passed on as the feed's own text, though a feed whose time can't be read is
  // refused.
  EXPECT_EQ(update.pub_date, "2026-03-01T08:00:00Z");
  EXPECT_EQ(update.url, server.package_url());
}

// A feed nested past the readers' bound is no feed, whatever else it holds.
TEST(Feed, NestingPastTheBoundIsNoFeed) {
  using test_support::Nesting;
  const std::string feed = update_server::feed("0.2.0", "notes", std::nullopt, "https://updates.example/p.tar", "sig");
  const auto with = [&feed](std::size_t depth, Nesting kind) {
    std::string text = feed;
    // The nesting goes in just before the closing brace, so the fields a good feed needs stay
    // intact. The feed's own object is the first level, hence depth - 1: for 128, 127 levels are
    // added.
    text.insert(text.size() - 1, R"(,"extra":)" + test_support::nested(depth - 1, kind));
    return text;
  };
  // A small stack brings out a reader that descends too far before it refuses; a roomy one could
  // hide that.
  test_support::on_small_stack([&] {
    // The bound is tested from both sides: 128 levels are read, 129 are refused. The 200'000
    // levels show that far deeper text gets the same plain error.
    const auto read = up::read_feed(with(128, Nesting::Objects));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->version, "0.2.0");
    for (const auto& text : {with(129, Nesting::Arrays), with(200'000, Nesting::Objects)}) {
      const auto refused = up::read_feed(text);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), "feed is not a JSON object");
    }
  });
}

TEST_F(Facility, AFeedThatDoesNotAnswerEndsAtTheCheckTimeout) {
  server.set_feed(204, "");
  // The answer would come after 1500 ms, well past the check's 200 ms. It would be a 204, which
  // counts as a successful check with nothing to offer, so an error here points to the timeout.
  server.set_feed_delay(std::chrono::milliseconds(1500));
  auto built = up::Updater::build({.endpoint = server.feed_url(),
                                   .pubkey = update_server::public_key(),
                                   .current_version = "0.1.1",
                                   .package_limit = 1,
                                   .check_timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(built.has_value());
  EXPECT_FALSE(built->check().has_value());
}

TEST_F(Facility, BuildRefusesWhatItCannotUse) {
  struct Case {
    const char* name;
    up::UpdaterConfig config;
  };
  // Each row spoils one setting and keeps the others usable. The refusal comes from build itself,
  // before a check is made.
  const Case cases[] = {
      {"no key", {.endpoint = server.feed_url(), .pubkey = "", .current_version = "0.1.1"}},
      {"plain http elsewhere",
       {.endpoint = "http://updates.example/latest.json", .pubkey = update_server::public_key(), .current_version = "0.1.1"}},
      {"no endpoint", {.endpoint = "", .pubkey = update_server::public_key(), .current_version = "0.1.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(up::Updater::build(c.config).has_value());
  }
}

TEST_F(Facility, DownloadReportsChunksWithTheAnnouncedTotal) {
  const std::string package(300'000, 'p');
  // One offer serves both rounds, since the signature covers the bytes and not the way they are
  // sent.
  const auto update = offer(package);
  for (bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "Content-Length" : "chunked");
    server.set_package(package, with_length, 200, 50'000);
    std::uint64_t received = 0;
    // The total is optional because a chunked reply does not announce its size.
    std::vector<std::optional<std::uint64_t>> totals;
    int finished = 0;
    auto downloaded = updater().download(
        update,
        [&](std::size_t length, std::optional<std::uint64_t> total) {
          // No chunk may be reported once the finish callback has run.
          EXPECT_EQ(finished, 0);
          received += length;
          totals.push_back(total);
        },
        [&] { ++finished; });
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error();
    EXPECT_EQ(downloaded->size(), package.size());
    // The lengths are those of the single chunks, not running totals, so their sum has to reach
    // 300'000.
    EXPECT_EQ(received, package.size());
    EXPECT_EQ(finished, 1);
    ASSERT_FALSE(totals.empty());
    // The total comes with each report, not just with the first.
    for (const auto& total : totals) EXPECT_EQ(total, with_length ? std::optional<std::uint64_t>(300'000) : std::nullopt);
  }
}

TEST_F(Facility, DownloadRefusals) {
  const std::string package(4096, 'p');
  struct Case {
    const char* name;
    std::string served;
    bool with_length;
    int status;
    std::uint64_t limit;
    std::string signed_for;
    bool finishes;  // the finish callback ran (the transfer itself ended well)
  };
  // The first two rows deliver all 4096 bytes, so finish runs and the signature check refuses
  // afterwards. The cap of 4095 is one byte too small: with a length the download can be refused
  // up front, without one the bytes have to be counted as they arrive. The 404 row shows that a
  // good body does not make up for a bad status.
  const Case cases[] = {
      {"other bytes", std::string(4096, 'q'), true, 200, 1 << 20, "0.2.0", true},
      {"signed for another version", package, true, 200, 1 << 20, "0.3.0", true},
      {"over the cap by its length", package, true, 200, 4095, "0.2.0", false},
      {"over the cap without a length", package, false, 200, 4095, "0.2.0", false},
      {"HTTP 404", package, true, 404, 1 << 20, "0.2.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The offer is signed for the genuine package whatever the server then sends, which is what
    // makes the row with other bytes fail.
    const auto update = offer(package, "0.2.0", c.signed_for);
    server.set_package(c.served, c.with_length, c.status, 1024);
    int finished = 0;
    std::uint64_t reported = 0;
    auto downloaded = updater(c.limit).download(
        update, [&](std::size_t length, std::optional<std::uint64_t>) { reported += length; }, [&] { ++finished; });
    EXPECT_FALSE(downloaded.has_value());
    EXPECT_EQ(finished, c.finishes ? 1 : 0);
    // The cap also bounds what is reported: with 4095, the caller must not hear of a 4096th byte.
    EXPECT_LE(reported, c.limit);
  }
}

// The program as its installer lays it out: <root>/current links the folder
// with the program and the installer. The installer here is a stand-in that
// records what it was given, so the test sees the hand-over itself; the
// switch is the installer's (tests/installer/).
class Install : public Facility {
 protected:
  void SetUp() override {
    fs::create_directories(old_folder);
    write_script(old_folder / "zarn-shopdesk", "echo old\n");
    installer_exits(0);
    // The link's target is relative and is resolved from the link's own folder, so current leads
    // to root / "shopdesk-0.1.1".
    fs::create_directory_symlink("shopdesk-0.1.1", root / "current");
  }
  static void write_script(const fs::path& path, const std::string& body) {
    // The stream is a temporary that closes at the end of this statement. Linux refuses to run a
    // file that is still open for writing, so the script must be closed before it is started.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    // Gives the owner the right to execute, without which the script could not be started.
    fs::permissions(path, fs::perms::owner_all);
  }
  // The stand-in keeps its arguments, one a line, and a copy of the two
  // files it was named, then ends with `code`.
  void installer_exits(int code) {
    // The third and fourth arguments are the signature file and the package. They are copied
    // because the originals are gone once install returns. The exit comes last, so the records
    // exist even when the script reports a refusal.
    write_script(old_folder / "zarn-shopdesk-install",
                 "for a in \"$@\"; do echo \"$a\"; done > '" + (home.root() / "args.txt").string() + "'\n" +
                     "cp \"$3\" '" + (home.root() / "signature.txt").string() + "'\n" + "cp \"$4\" '" +
                     (home.root() / "package.tar").string() + "'\n" + "exit " + std::to_string(code) + "\n");
  }
  // Reads one argument a line, so it relies on arguments without line breaks.
  std::vector<std::string> installer_args() const {
    std::vector<std::string> lines;
    std::istringstream in(read(home.root() / "args.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string package() const {
    return update_server::tar({{.name = "zarn-shopdesk", .content = "#!/bin/sh\necho new\n", .mode = 0755},
                               {.name = "share/readme.txt", .content = "r"}});
  }
  // Counts by name prefix. Comparing the count before and after an install shows whether the
  // update left a folder behind.
  std::size_t update_folders() const {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(temporary))
      if (entry.path().filename().string().starts_with("shopdesk-update-")) ++count;
    return count;
  }

  // Members are initialised in the order they are declared, and the paths below are built from
  // home.root(), so home must come first. It is also destroyed last, after everything that points
  // into it.
  test_support::TempHome home;
  // The update's own folders are counted in a temporary folder of this test:
  // the system's is shared with the tests that run beside it.
  fs::path temporary = [this] {
    const auto folder = home.root() / "tmp";
    fs::create_directories(folder);
    return folder;
  }();
  // Set after the folder has been created, so TMPDIR never names a missing one. It is undone
  // before home goes away.
  test_support::ScopedEnv temporary_variable{"TMPDIR", temporary.string()};
  fs::path root = home.root() / "opt" / "shopdesk";
  fs::path old_folder = root / "shopdesk-0.1.1";
  std::vector<int> exits;
  // The program is named through the current link, as a running installation would be. The exit
  // callback records the code instead of ending the test process; it holds this, so a copy of
  // target must not outlive the fixture.
  up::InstallTarget target{.executable = root / "current" / "zarn-shopdesk",
                           .exit = [this](int code) { exits.push_back(code); }};
};

TEST_F(Install, HandsTheVerifiedPackageToTheInstalledInstallerAndEndsOnceItIsDone) {
  const auto bytes_text = package();
  const auto update = offer(bytes_text);
  const auto folders_before = update_folders();

  auto installed = updater().install(update, bytes(bytes_text), target);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  // One exit with code 0: the program ends once, after the installer has succeeded.
  EXPECT_EQ(exits, std::vector<int>{0});
  const auto args = installer_args();
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "--yes");
  EXPECT_EQ(args[1], "--signature");
  // The signature lies beside the package under the same name with ".minisig" added.
  EXPECT_EQ(args[2], args[3] + ".minisig");
  // The file name is made from the offered version and the platform, not from the address in the
  // feed.
  EXPECT_TRUE(args[3].ends_with("zarn-shopdesk-0.2.0-linux-x86_64.tar"));
  // The files as the installer read them: the package bytes and the
  // signature file the feed carried in base64, both gone afterwards.
  EXPECT_EQ(read(home.root() / "package.tar"), bytes_text);
  EXPECT_EQ(read(home.root() / "signature.txt"), *zarn::release_package::decode_base64(update.signature));
  EXPECT_FALSE(fs::exists(args[3]));
  EXPECT_EQ(update_folders(), folders_before);
}

TEST_F(Install, RefusedInstallsNeverEndTheProgram) {
  const auto good = package();
  struct Case {
    const char* name;
    std::string given;
    fs::path executable;
    int installer_code;
    bool installer_runs;
  };
  // The 512 zero bytes are one more block of tar padding, so the archive would still unpack to the
  // same files; the signature no longer fits, though. That row and the one outside the link must
  // be refused before the installer starts, the last one after it has exited with 1.
  const Case cases[] = {
      {"bytes changed after the download", good + std::string(512, '\0'), target.executable, 0, false},
      {"not run from the current link", good, old_folder.parent_path() / "elsewhere" / "zarn-shopdesk", 0, false},
      {"the installer refuses", good, target.executable, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is the sign that the installer ran, so one left by an earlier row would mislead the
    // check below.
    fs::remove(home.root() / "args.txt");
    installer_exits(c.installer_code);
    const auto update = offer(good);
    // Copying the target keeps the recording exit callback, so an exit from this row would still
    // be noticed.
    auto where = target;
    where.executable = c.executable;
    EXPECT_FALSE(updater().install(update, bytes(c.given), where).has_value());
    // The list is not cleared between rows, so it has to be empty after each one.
    EXPECT_TRUE(exits.empty());
    EXPECT_EQ(fs::exists(home.root() / "args.txt"), c.installer_runs);
  }
}

// The feed, the package and the extension download take TLS, or plain http
// to 127.0.0.1 only; a host that merely begins like it is another host.
TEST(DownloadAddress, TakesTlsOrPlainHttpToTheLoopbackAddressOnly) {
  const struct {
    std::string_view url;
    bool allowed;
  } cases[] = {
      {"https://updates.example/latest.json", true},
      {"https://", false},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:4567/latest.json", true},
      {"http://127.0.0.1/latest.json", true},
      {"http://127.0.0.10/latest.json", false},
      {"http://127.0.0.1.example/latest.json", false},
      {"http://127.0.0.1@updates.example/latest.json", false},
      {"http://localhost:4567/latest.json", false},
      {"http://updates.example/latest.json", false},
      {"ftp://127.0.0.1/latest.json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zarn::shell::download_address_allowed(c.url), c.allowed) << c.url;
}

TEST(ProgressThrottle, FirstAlwaysThenOnePerInterval) {
  using namespace std::chrono_literals;
  // The times are handed to the throttle, so the steps need no real waiting and give the same
  // result on each run.
  const auto start = std::chrono::steady_clock::time_point(1h);
  struct Step {
    std::chrono::milliseconds at;
    bool due;
  };
  // The interval runs from the last report that was due. After 0 ms the next is due at 100 ms; 150
  // ms is just 50 ms later. The 20 ms step lies before the last report and is not due, nor does it
  // move the mark, so 250 ms counts 150 ms from 100 and is due.
  const Step steps[] = {{0ms, true}, {50ms, false}, {99ms, false}, {100ms, true},
                        {150ms, false}, {20ms, false}, {250ms, true}};
  // One throttle goes through all the steps, because each answer depends on the ones before it.
  zarn::app::ProgressThrottle throttle;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    EXPECT_EQ(throttle.due(start + step.at), step.due);
  }
}

}  // namespace
