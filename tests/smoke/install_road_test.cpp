// The road a user's copy takes, with the test build's settings: the package
// of this build (scripts/package.sh, signed with the test key, its feed for
// the local update server) → the installer from the unpacked package into a
// fresh HOME → the installed program in its real window → a newer package
// of the same programs, told its version by the test build's version file →
// the update through the installed program's own command → the program ends
// → the command link starts the new version → the uninstall leaves no file
// of the program outside the data folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_harness.hpp"
#include "native_host/registration.hpp"
#include "release_package/minisign.hpp"
#include "release_package/ustar.hpp"
#include "update_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace rp = zarn::release_package;
using smoke::Desktop;
using smoke::Process;
using namespace std::chrono_literals;

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// `command` as this user, its output appended to `log`; its exit status.
int as_user(const Desktop& desktop, const std::string& command, const fs::path& log) {
  std::string line = "env";
  for (const auto& [name, value] : desktop.user_env()) line += " " + name + "=" + quoted(value);
  line += " sh -c " + quoted(command) + " >> " + quoted(log.string()) + " 2>&1";
  return smoke::sh(line).status;
}

bool started_as(const Desktop& desktop, const std::string& version) {
  return smoke::poll([&] { return desktop.log_has("task-diagnostics", "event=desktop_started version=" + version + " "); },
                     120s);
}

// The package's entries again, with VERSION and the test build's version
// file saying `version`: the same programs as a newer release.
std::string newer_package(const std::string& package, const std::string& version) {
  auto entries = rp::read_ustar(update_server::bytes(package));
  EXPECT_TRUE(entries.has_value());
  std::vector<update_server::TarEntry> out;
  for (const auto& entry : *entries) {
    if (entry.name == "VERSION") continue;
    out.push_back({.name = entry.name.string() + (entry.folder ? "/" : ""),
                   .content = std::string(reinterpret_cast<const char*>(entry.content.data()), entry.content.size()),
                   .mode = entry.executable || entry.folder ? 0755U : 0644U,
                   .kind = entry.folder ? '5' : '0'});
  }
  out.push_back({.name = "VERSION", .content = version + "\n"});
  out.push_back({.name = "shopdesk-test-version", .content = version + "\n"});
  return update_server::tar(out);
}

// Files (not folders) below `folder`, relative to it.
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error))
    if (!it->is_directory() || it->is_symlink()) files.push_back(it->path().lexically_relative(folder).string());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(InstallRoad, PackageInstallStartUpdateRestartAndUninstall) {
  update_server::UpdateServer server;
  Desktop desktop;
  const auto work = desktop.root() / "work";
  const auto log = work / "commands.log";
  fs::create_directories(work / "unpacked");
  const auto home = desktop.root() / "home";
  const auto root = home / ".local" / "lib" / "zarn-shopdesk";

  // The package of this build, its signature and feed.
  ASSERT_EQ(smoke::sh(quoted(SHOPDESK_SOURCE_DIR "/scripts/package.sh") + " " + quoted(SHOPDESK_BUILD_DIR) +
                      " --no-build --key " + quoted(SHOPDESK_UPDATE_KEY) + " --url " + quoted(server.package_url()) +
                      " --out " + quoted(work.string()) + " >> " + quoted(log.string()) + " 2>&1")
                .status,
            0)
      << smoke::read_file(log);
  const auto package_path = work / "zarn-shopdesk-0.1.1-linux-x86_64.tar";
  const auto package = smoke::read_file(package_path);
  const auto feed = nlohmann::json::parse(smoke::read_file(work / "latest.json"));
  EXPECT_EQ(feed["version"], "0.1.1");
  EXPECT_EQ(feed["platforms"]["linux-x86_64"]["url"], server.package_url());
  const auto key = rp::parse_minisign_key(update_server::public_key());
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(rp::verify_package(*key, update_server::bytes(package),
                                 feed["platforms"]["linux-x86_64"]["signature"].get<std::string>(), "0.1.1"));

  // A user unpacks it and runs its installer, accepting the notice.
  ASSERT_EQ(as_user(desktop,
                    "tar -xf " + quoted(package_path.string()) + " -C " + quoted((work / "unpacked").string()) +
                        " && printf 'y\\n' | " + quoted((work / "unpacked" / "zarn-shopdesk-install").string()),
                    log),
            0)
      << smoke::read_file(log);
  // The registration beside the installed host is one the host accepts.
  const auto registered = native_host::check_registration(root / "current" / "zarn-temu-native-host");
  ASSERT_TRUE(registered.has_value()) << registered.error().message;
  EXPECT_EQ(*registered, "chrome-extension://" SHOPDESK_OFFICIAL_EXTENSION_ID "/");

  // The installed program, started by its command, in its window.
  desktop.set_program(home / ".local" / "bin" / "zarn-shopdesk");
  const std::map<std::string, std::string> feed_env{{"SHOPDESK_TEST_UPDATE_FEED_URL", server.feed_url()}};
  Process first = desktop.start({}, feed_env);
  ASSERT_TRUE(started_as(desktop, "0.1.1")) << first.stderr_text();
  ASSERT_TRUE(smoke::poll([&] { return !smoke::visible_windows(first.pid()).empty(); })) << first.stderr_text();

  // A newer release of the same programs on the update server.
  const auto newer = newer_package(package, "0.2.0");
  server.set_package(newer);
  server.set_feed(200, update_server::feed("0.2.0", "新版本", "2026-03-01T08:00:00Z", server.package_url(),
                                           update_server::sign(newer, "timestamp:1\tversion:0.2.0")));
  // The install command, as the update dialog's button sends it.
  ASSERT_TRUE(desktop.tray(R"(page-command install_desktop_update {"version":"0.2.0","progress":{"__channel":1}})"));
  EXPECT_EQ(first.wait(120s), 0) << first.stderr_text();
  EXPECT_TRUE(fs::read_symlink(root / "current").string().starts_with("shopdesk-0.2.0-"));
  EXPECT_TRUE(fs::read_symlink(root / "previous").string().starts_with("shopdesk-0.1.1-"));

  // The same command now starts the new version.
  Process second = desktop.start({}, feed_env);
  ASSERT_TRUE(started_as(desktop, "0.2.0")) << second.stderr_text();
  ASSERT_TRUE(desktop.tray("quit"));
  EXPECT_EQ(second.wait(), 0);

  // The uninstall: nothing of the program stays outside its data folder.
  // Mesa's shader cache is the graphics driver's, kept for every GL program
  // of the user alike, so it is no file of this program.
  ASSERT_EQ(as_user(desktop, quoted((root / "current" / "zarn-shopdesk-install").string()) + " --uninstall", log), 0)
      << smoke::read_file(log);
  std::vector<std::string> left;
  for (const char* folder : {"home", "data", "config", "cache", "state"})
    for (const auto& file : files_below(desktop.root() / folder)) {
      const std::string place = std::string(folder) + "/" + file;
      if (!place.starts_with("data/com.zarn.shopdesk/") && !place.starts_with("cache/mesa_shader_cache/"))
        left.push_back(place);
    }
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(desktop.data_dir() / "state.sqlite3"));
}

}  // namespace
