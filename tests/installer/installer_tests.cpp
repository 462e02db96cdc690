// The installer as a user runs it: the real zarn-shopdesk-install in a fresh
// HOME, with packages made here (small stand-in programs that say their
// version) and signed with the test key, which is the test build's key.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file.hpp"
#include "release_package/minisign.hpp"
#include "temp_state.hpp"
#include "update_server.hpp"

namespace {

namespace fs = std::filesystem;
using update_server::read;

// Packed as use-notice.txt and later searched for in the installer's output, so one constant
// serves both sides.
constexpr std::string_view notice = "使用须知：测试用的须知文本。\n";
constexpr std::array<int, 7> icon_sizes{16, 24, 32, 48, 64, 128, 256};

struct RunResult {
  // Stays -1 unless the shell that ran the command exited normally.
  int status = -1;
  std::string out;
  std::string err;
};

// Makes one shell word of any text by putting it in single quotes. A quote inside closes the word,
// adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty text becomes '', which
// still counts as an argument. The result can be quoted again as part of a larger script.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The entries of a package of `version` whose programs print "<name> <version>".
std::vector<update_server::TarEntry> package_entries(const std::string& version) {
  // The order matters to the tests: entry 0 is zarn-shopdesk, whose mode one of them changes, and
  // icons/ comes before the files in it, so the entries can be written to disk one after another.
  std::vector<update_server::TarEntry> entries;
  for (const char* program : {"zarn-shopdesk", "zarn-temu-native-host", "zarn-shopdesk-install"})
    entries.push_back({.name = program, .content = "#!/bin/sh\necho " + std::string(program) + " " + version + "\n",
                       .mode = 0755});
  entries.push_back({.name = "official-native-host.json",
                     .content = R"({"name":"com.zarn.shopdesk","path":"zarn-temu-native-host","type":"stdio",)"
                                R"("allowed_origins":["chrome-extension://hamdedilbhhjfnemjaflamokicgpicic/"]})"});
  entries.push_back({.name = "VERSION", .content = version + "\n"});
  entries.push_back({.name = "use-notice.txt", .content = std::string(notice)});
  entries.push_back({.name = "com.zarn.shopdesk.desktop",
                     .content = "[Desktop Entry]\nType=Application\nName=Valtmoren Shopdesk\nExec=zarn-shopdesk\n"
                                "Icon=com.zarn.shopdesk\n"});
  // Kind '5' is tar's type flag for a directory.
  entries.push_back({.name = "icons/", .content = "", .mode = 0755, .kind = '5'});
  for (const int size : icon_sizes)
    entries.push_back({.name = "icons/" + std::to_string(size) + "x" + std::to_string(size) + ".png",
                       .content = "png " + std::to_string(size)});
  return entries;
}

// Gives each test a HOME of its own and the means to build packages, run the installer and look at
// the result. Most tests follow one pattern: package() writes a file under downloads, install() or
// a wrapper runs the real program, and the path helpers or snapshot() show what changed. Refusals
// are checked by comparing a snapshot from before the run with one from after it, which is why the
// files the tests make themselves are left out of it.
class Installer : public ::testing::Test {
 protected:
  // Holds a folder for each kept version, the links current and previous, and the marker file by
  // which the installer knows its own layout.
  fs::path root() const { return home.root() / ".local" / "lib" / "zarn-shopdesk"; }
  fs::path bin_link() const { return home.root() / ".local" / "bin" / "zarn-shopdesk"; }
  fs::path data() const { return home.root() / "data"; }
  // Belongs to the program and not to the installation: a first install does not create it, and an
  // uninstall keeps it unless --remove-data is given.
  fs::path data_folder() const { return data() / "com.zarn.shopdesk"; }
  fs::path entry() const { return data() / "applications" / "com.zarn.shopdesk.desktop"; }
  fs::path icon(int size) const {
    return data() / "icons" / "hicolor" / (std::to_string(size) + "x" + std::to_string(size)) / "apps" /
           "com.zarn.shopdesk.png";
  }

  // A package file (and, when `signed_for` is given, its signature file).
  fs::path package(const std::string& version, std::optional<std::string> signed_for = std::nullopt,
                   std::vector<update_server::TarEntry> entries = {}) {
    // An empty list stands for the usual contents, so a package without entries cannot be made
    // through this method.
    if (entries.empty()) entries = package_entries(version);
    // The running number keeps packages of the same version apart, so a test can hold several
    // different 0.2.0 files at once.
    const auto path = home.root() / "downloads" / ("zarn-shopdesk-" + version + "-" + std::to_string(++made_) + ".tar");
    fs::create_directories(path.parent_path());
    const auto bytes = update_server::tar(entries);
    std::ofstream(path, std::ios::binary) << bytes;
    if (signed_for) {
      // The signed comment carries signed_for, which need not be the version inside the package.
      // package("0.2.0", "0.3.0") therefore has a signature that fits its bytes but names another
      // version.
      const auto signature = update_server::sign(bytes, "timestamp:1\tversion:" + *signed_for);
      std::ofstream(path.string() + ".minisig", std::ios::binary)
          << *zarn::release_package::decode_base64(signature);
    }
    return path;
  }

  // The installer with `args`, `input` on its standard input.
  RunResult install(const std::vector<std::string>& args, const std::string& input = "",
              const fs::path& program = SHOPDESK_INSTALLER_PATH) const {
    // printf %s passes the input on unchanged, even if it holds a percent sign or a backslash, and
    // empty input gives the installer an immediate end of file. The shell reports the status of
    // the last command in a pipe, so the exit code is the installer's and not that of printf.
    std::string command = "cd " + quoted(home.root().string()) + " && printf %s " + quoted(input) + " | " +
                          quoted(program.string());
    for (const auto& arg : args) command += " " + quoted(arg);
    // Each run overwrites both files, so their text is read into the result before another run can
    // start.
    const auto out = home.root() / "run.out", err = home.root() / "run.err";
    command += " > " + quoted(out.string()) + " 2> " + quoted(err.string());
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read(out), read(err)};
  }
  RunResult accepted_install(const fs::path& package_file, bool with_signature = true) const {
    // --yes alone does not accept the notice, so a first install without a terminal needs both
    // options.
    std::vector<std::string> args{"--yes", "--accept-notice"};
    if (with_signature) args.insert(args.end(), {"--signature", package_file.string() + ".minisig"});
    args.push_back(package_file.string());
    return install(args);
  }
  // Leaves out --accept-notice on purpose: this succeeds only where an earlier install has already
  // accepted the notice.
  RunResult upgrade(const fs::path& package_file) const {
    return install({"--yes", "--signature", package_file.string() + ".minisig", package_file.string()});
  }

  // What a program started through a path says.
  static std::string says(const fs::path& program) {
    FILE* pipe = ::popen((quoted(program.string()) + " 2>/dev/null").c_str(), "r");
    std::string out;
    char buffer[256];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    ::pclose(pipe);
    return out;
  }
  // The link holds a bare folder name relative to root(), such as one starting with
  // shopdesk-0.1.1-. If current is missing or is not a link, read_symlink throws and the test
  // fails.
  std::string current_name() const { return fs::read_symlink(root() / "current").string(); }
  std::string previous_name() const {
    // An empty name means that no previous version is kept, as after a first install.
    return fs::is_symlink(root() / "previous") ? fs::read_symlink(root() / "previous").string() : "";
  }
  std::vector<std::string> version_folders() const {
    std::vector<std::string> names;
    // is_directory() follows links, so without the second check current and previous would be
    // listed as versions too. Sorting makes up for the unspecified order in which a folder is
    // listed.
    for (const auto& e : fs::directory_iterator(root()))
      if (e.is_directory() && !e.is_symlink()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Every path below HOME but the downloads and the run's output, with its
  // kind and content or link target.
  std::map<std::string, std::string> snapshot() const {
    // Links are recorded by their target and not followed, so a switched current shows up as one
    // changed entry. Empty folders are entries too, which means that a refused run may not leave
    // even one behind. Permissions and times are not recorded.
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(home.root()); it != fs::recursive_directory_iterator(); ++it) {
      const auto relative = it->path().lexically_relative(home.root()).string();
      if (relative.starts_with("downloads") || relative.starts_with("run.")) continue;
      const auto status = it->symlink_status();
      std::string what;
      // Links have to be recognised from symlink_status; a plain status would describe the target
      // and fail to tell a link from a copy.
      if (fs::is_symlink(status)) what = "link:" + fs::read_symlink(it->path()).string();
      else if (fs::is_regular_file(status)) what = "file:" + read(it->path());
      else what = fs::is_directory(status) ? "folder:" : "other:";
      entries[relative] = what;
    }
    return entries;
  }

  test_support::TempHome home;
  // Counts the packages made by this test, for their file names.
  int made_ = 0;
};

TEST_F(Installer, AFirstInstallShowsTheNoticeAndPutsEachPartInItsPlace) {
  // This package has no signature file and none is named; the answer y on standard input is enough
  // for an install by hand.
  const auto run = install({package("0.1.1").string()}, "y\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(notice), std::string::npos);

  const auto current = current_name();
  EXPECT_TRUE(current.starts_with("shopdesk-0.1.1-")) << current;
  // Masks out the owner's bits, so a mode such as 0700 passes and any right for the group or
  // others fails.
  EXPECT_EQ(fs::status(root() / current).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
  EXPECT_TRUE(fs::is_regular_file(root() / ".zarn-shopdesk-install"));
  EXPECT_EQ(read(root() / "current" / "official-native-host.json").front(), '{');
  // The command and the menu entry start the program through `current`.
  EXPECT_EQ(fs::read_symlink(bin_link()), root() / "current" / "zarn-shopdesk");
  EXPECT_EQ(says(bin_link()), "zarn-shopdesk 0.1.1\n");
  const auto entry_text = read(entry());
  EXPECT_NE(entry_text.find("\nExec=\"" + (root() / "current" / "zarn-shopdesk").string() + "\"\n"), std::string::npos)
      << entry_text;
  EXPECT_NE(entry_text.find("\nIcon=com.zarn.shopdesk\n"), std::string::npos);
  for (const int size : icon_sizes) EXPECT_EQ(read(icon(size)), "png " + std::to_string(size));
  // It says where everything went.
  for (const auto& place : {root().string(), bin_link().string(), entry().string(), data_folder().string()})
    EXPECT_NE(run.out.find(place), std::string::npos) << place;
  EXPECT_FALSE(fs::exists(data_folder()));
}

// Debian's desktop-file-validate, whose rules menus and docks follow: the
// package's entry and the one the installer writes from it both pass, with
// no hint either, and the entry names the class the program's windows carry.
TEST_F(Installer, TheMenuEntryPassesTheDesktopValidator) {
  const std::string packaged = read(SHOPDESK_DESKTOP_ENTRY);
  auto entries = package_entries("0.1.1");
  for (auto& entry : entries)
    if (entry.name == "com.zarn.shopdesk.desktop") entry.content = packaged;
  const auto run = accepted_install(package("0.1.1", "0.1.1", entries));
  ASSERT_EQ(run.status, 0) << run.err;

  for (const fs::path& file : {fs::path(SHOPDESK_DESKTOP_ENTRY), entry()}) {
    const auto out = home.root() / "validate.out";
    const int status = std::system(("desktop-file-validate " + quoted(file.string()) + " > " + quoted(out.string()) +
                                    " 2>&1").c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << file << ": " << read(out);
    // A zero exit status is not enough, since the validator can print hints and still succeed; its
    // output must be empty as well.
    EXPECT_EQ(read(out), "") << file;
  }
  EXPECT_NE(read(entry()).find("\nStartupWMClass=com.zarn.shopdesk\n"), std::string::npos) << read(entry());
}

TEST_F(Installer, WithoutTheNoticeAcceptedAFirstInstallInstallsNothing) {
  const auto file = package("0.1.1", "0.1.1");
  const auto before = snapshot();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  };
  // Only a clear yes counts: n, the end of input and any other text all decline. The last case
  // shows that --yes with a valid signature does not stand for accepting the notice.
  const Case cases[] = {
      {"declined", {file.string()}, "n\n"},
      {"no answer", {file.string()}, ""},
      {"anything but yes", {file.string()}, "好\n"},
      {"non-interactive", {"--yes", "--signature", file.string() + ".minisig", file.string()}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = install(c.args, c.input);
    EXPECT_NE(run.status, 0);
    EXPECT_FALSE(run.err.empty());
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(Installer, AnInstallOverAnOlderVersionSwitchesAndKeepsOnePrevious) {
  ASSERT_EQ(accepted_install(package("0.1.1", "0.1.1")).status, 0);
  const auto first = current_name();

  // No notice again: it was accepted at the first install.
  auto run = upgrade(package("0.2.0", "0.2.0"));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto second = current_name();
  EXPECT_TRUE(second.starts_with("shopdesk-0.2.0-"));
  EXPECT_EQ(previous_name(), first);
  EXPECT_EQ(says(bin_link()), "zarn-shopdesk 0.2.0\n");
  EXPECT_EQ(says(root() / "previous" / "zarn-shopdesk"), "zarn-shopdesk 0.1.1\n");

  run = upgrade(package("0.3.0", "0.3.0"));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(previous_name(), second);
  // After the third install 0.2.0 is the previous version and the folder of 0.1.1 is gone, so the
  // number of folders stays at two however often the user upgrades.
  EXPECT_EQ(version_folders(), (std::vector<std::string>{second, current_name()}));
  EXPECT_EQ(says(bin_link()), "zarn-shopdesk 0.3.0\n");

  // Never back to an older version.
  const auto before = snapshot();
  // 0.2.0 is still on disk as the previous version, yet it is refused even with a valid signature.
  // The message has to name 0.3.0, the version that is installed.
  run = upgrade(package("0.2.0", "0.2.0"));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("0.3.0"), std::string::npos) << run.err;
  EXPECT_EQ(snapshot(), before);
}

TEST_F(Installer, BadInputStopsWithAMessageAndChangesNothing) {
  // Starts from a working install, so the snapshots also show that a refused upgrade leaves
  // current and the old version as they were.
  ASSERT_EQ(accepted_install(package("0.1.1", "0.1.1")).status, 0);
  const auto good = package("0.2.0", "0.2.0");
  const auto other_version = package("0.2.0", "0.3.0");
  auto without_host = package_entries("0.2.0");
  // The altered packages are signed over their altered bytes. Their signatures hold, so the
  // refusal has to come from the check of the contents.
  std::erase_if(without_host, [](const auto& e) { return e.name == "zarn-temu-native-host"; });
  auto not_executable = package_entries("0.2.0");
  not_executable[0].mode = 0644;
  // The signature of the good package, over other bytes.
  const auto tampered = home.root() / "downloads" / "tampered.tar";
  // Tar archives end in zero-filled blocks of 512 bytes, so one more leaves the archive readable
  // and only the signature gives the change away.
  std::ofstream(tampered, std::ios::binary) << read(good) << std::string(512, '\0');
  fs::copy_file(good.string() + ".minisig", tampered.string() + ".minisig");
  const auto cut = home.root() / "downloads" / "cut.tar";
  // 1500 bytes are two whole blocks of 512 and 476 bytes of a third, so the archive breaks off
  // inside a block.
  std::ofstream(cut, std::ios::binary) << read(good).substr(0, 1500);
  fs::copy_file(good.string() + ".minisig", cut.string() + ".minisig");
  struct Case {
    const char* name;
    fs::path package;
    bool signed_package;
    std::string said;  // part of the message
  };
  const Case cases[] = {
      {"signature over other bytes", tampered, true, "签名不成立"},
      {"signature for another version", other_version, true, "0.2.0"},
      {"cut short, unsigned", cut, false, "已损坏"},
      {"no host", package("0.2.0", "0.2.0", without_host), true, "zarn-temu-native-host"},
      {"program not executable", package("0.2.0", "0.2.0", not_executable), true, "zarn-shopdesk"},
      {"no such file", home.root() / "downloads" / "missing.tar", false, "missing.tar"},
  };
  const auto before = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cut and the missing file are passed without a signature, so the error must come from
    // reading the package and not from the signature check.
    const auto run = c.signed_package ? upgrade(c.package) : install({"--yes", c.package.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(Installer, ALayoutItDidNotMakeIsRefused) {
  const auto file = package("0.1.1", "0.1.1");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string said;
  };
  const Case cases[] = {
      {"a folder of someone else's at the root",
       [&] {
         fs::create_directories(root());
         std::ofstream(root() / "notes.txt") << "mine";
       },
       root().string()},
      {"a command of that name already",
       [&] {
         fs::create_directories(bin_link().parent_path());
         std::ofstream(bin_link()) << "#!/bin/sh\n";
       },
       bin_link().string()},
      {"a link of someone else's",
       [&] {
         fs::create_directories(bin_link().parent_path());
         fs::create_symlink("/usr/bin/true", bin_link());
       },
       bin_link().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without .local, so what an earlier one arranged cannot cause the refusal.
    // The snapshot is taken only after arrange() has run and therefore includes the foreign file,
    // which must survive.
    fs::remove_all(home.root() / ".local");
    c.arrange();
    const auto before = snapshot();
    const auto run = accepted_install(file);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(snapshot(), before);
  }
  // Our layout with `current` replaced by something else.
  fs::remove_all(home.root() / ".local");
  ASSERT_EQ(accepted_install(file).status, 0);
  // Removes the link itself; the version folder it points to stays. A real folder then takes its
  // place, which the installer must not replace.
  fs::remove(root() / "current");
  fs::create_directory(root() / "current");
  const auto before = snapshot();
  const auto run = upgrade(package("0.2.0", "0.2.0"));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("current"), std::string::npos) << run.err;
  EXPECT_EQ(snapshot(), before);
}

// A file system too small for the package: a private mount namespace with
// a small tmpfs over ~/.local, where the installer and the listing run.
TEST_F(Installer, TooLittleSpaceStopsBeforeAnythingIsWritten) {
  // Namespaces may be forbidden to ordinary users, for example in a container, so a trial run
  // decides whether this test can work here.
  if (std::system("unshare -rm true 2>/dev/null") != 0) GTEST_SKIP() << "no user and mount namespaces here";
  auto entries = package_entries("0.1.1");
  // 3 MiB of content cannot fit into the 2 MiB file system mounted below.
  entries.push_back({.name = "big.dat", .content = std::string(3 * 1024 * 1024, 'b')});
  const auto file = package("0.1.1", "0.1.1", entries);
  const auto local = home.root() / ".local";
  fs::create_directories(local);
  const auto out = home.root() / "run.out", err = home.root() / "run.err";
  // The mount exists only inside this namespace and is gone when the shell ends, so the listing
  // has to run in the same script. The semicolons let the status and the listing be printed even
  // though the installer fails.
  const std::string script = "mount -t tmpfs -o size=2m tmpfs " + quoted(local.string()) + " && " +
                             quoted(SHOPDESK_INSTALLER_PATH) + " --yes --accept-notice --signature " +
                             quoted(file.string() + ".minisig") + " " + quoted(file.string()) + " 2> " +
                             quoted(err.string()) + "; echo status=$?; find " + quoted(local.string()) +
                             " -mindepth 1";
  const auto command = "unshare -rm sh -c " + quoted(script) + " > " + quoted(out.string());
  ASSERT_EQ(std::system(command.c_str()), 0);
  // The whole output is compared: any path listed by find would add a line, and so would anything
  // the installer printed to standard output.
  EXPECT_EQ(read(out), "status=1\n");
  EXPECT_NE(read(err).find("磁盘空间不足"), std::string::npos) << read(err);
}

// The unpacked package, run from its own folder as a user would.
TEST_F(Installer, InstallsTheUnpackedPackageItRunsFrom) {
  const auto folder = home.root() / "downloads" / "unpacked";
  fs::create_directories(folder);
  for (const auto& e : package_entries("0.1.1")) {
    if (e.kind == '5') {
      fs::create_directories(folder / e.name);
      continue;
    }
    std::ofstream(folder / e.name, std::ios::binary) << e.content;
    // 0100 is the owner's execute bit: 0755 has it and 0644 does not. A file written through a
    // stream is not executable by itself, so the programs get the right here.
    if (e.mode & 0100) fs::permissions(folder / e.name, fs::perms::owner_all);
  }
  fs::copy_file(SHOPDESK_INSTALLER_PATH, folder / "zarn-shopdesk-install", fs::copy_options::overwrite_existing);
  // Unpacked beside a file of the user's, which is no part of the package.
  std::ofstream(folder / "notes.txt") << "mine";
  const auto run = install({}, "y\n", folder / "zarn-shopdesk-install");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(says(bin_link()), "zarn-shopdesk 0.1.1\n");
  EXPECT_EQ(read(root() / "current" / "zarn-shopdesk-install"), read(SHOPDESK_INSTALLER_PATH));
  EXPECT_FALSE(fs::exists(root() / "current" / "notes.txt"));
}

// Each test begins with version 0.1.1 installed and adds what the running program would have left
// behind, so that an uninstall has more to find than the installer's own files.
class Uninstall : public Installer {
 protected:
  void SetUp() override { ASSERT_EQ(accepted_install(package("0.1.1", "0.1.1")).status, 0); }

  // Two managed profiles as the program keeps them: rows of the profile
  // store and their user-data folders; each folder holds the manifest the
  // program wrote for our host and one of another program's host.
  void add_profiles() {
    // The rows and the folders must agree: a folder is named by id and profile_revision, so row
    // (3, 0) belongs to 3/0 and row (7, 2) to 7/2.
    fs::create_directories(data_folder());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data_folder() / "browser-profiles.sqlite3").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE browser_profile (id INTEGER PRIMARY KEY, owner_key TEXT, profile_id TEXT, "
                           "browser TEXT, profile_revision INTEGER NOT NULL DEFAULT 0);"
                           "INSERT INTO browser_profile (id, profile_revision) VALUES (3, 0), (7, 2);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before the installer runs, so that no connection of the test is open on the database
    // then.
    sqlite3_close(db);
    for (const auto& folder : {"3/0", "7/2"}) {
      const auto hosts = data_folder() / "browser-profiles" / folder / "NativeMessagingHosts";
      fs::create_directories(hosts);
      std::ofstream(hosts / "com.zarn.shopdesk.json")
          << R"({"name":"com.zarn.shopdesk","path":")" << (root() / "current" / "zarn-temu-native-host").string()
          << R"(","type":"stdio","allowed_origins":[]})";
      std::ofstream(hosts / "com.other.host.json") << R"({"name":"com.other.host","path":"/usr/bin/other-host"})";
    }
  }
  void add_autostart() {
    // An autostart entry lies outside both the installation and the data folder, so an uninstall
    // has to remove it separately.
    const auto autostart = home.root() / "config" / "autostart";
    fs::create_directories(autostart);
    std::ofstream(autostart / "com.zarn.shopdesk.desktop")
        << "[Desktop Entry]\nType=Application\nName=Valtmoren Shopdesk\nExec=\""
        << (root() / "current" / "zarn-shopdesk").string() << "\" \"--tray\"\n";
  }
  // Paths below HOME outside the data folder, the downloads and the run's output.
  std::vector<std::string> files_outside_data() const {
    std::vector<std::string> out;
    for (const auto& [path, what] : snapshot())
      if (path != "data/com.zarn.shopdesk" && !path.starts_with("data/com.zarn.shopdesk/") && what != "folder:")
        out.push_back(path);
    return out;
  }
};

TEST_F(Uninstall, RemovesEveryFileOfTheProgramAndKeepsTheData) {
  add_profiles();
  add_autostart();
  // Where a session without a runtime folder keeps a second start's hand-over.
  fs::create_directories(data() / "com.zarn.shopdesk.instance");
  std::ofstream(data() / "com.zarn.shopdesk.instance" / "hand-over.lock") << "";
  std::ofstream(data_folder() / "state.sqlite3") << "data";
  const auto run = install({"--uninstall"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(files_outside_data(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(root()));
  // exists() follows links and would also be false for one left dangling, so the link itself is
  // tested.
  EXPECT_FALSE(fs::is_symlink(bin_link()));
  EXPECT_EQ(read(data_folder() / "state.sqlite3"), "data");
  for (const auto& folder : {"3/0", "7/2"}) {
    const auto hosts = data_folder() / "browser-profiles" / folder / "NativeMessagingHosts";
    // The manifest for our host goes although it lies inside the kept data, since it points to a
    // program that is no longer there. The other host's manifest in the same folder stays.
    EXPECT_FALSE(fs::exists(hosts / "com.zarn.shopdesk.json"));
    EXPECT_TRUE(fs::exists(hosts / "com.other.host.json"));
  }
  EXPECT_NE(run.out.find(data_folder().string()), std::string::npos);
}

TEST_F(Uninstall, RemovesTheDataWhenAsked) {
  add_profiles();
  // The secret lies under config and not in the data folder, so removing the data has to cover a
  // second place.
  fs::create_directories(home.root() / "config" / "com.zarn.shopdesk-secret");
  std::ofstream(home.root() / "config" / "com.zarn.shopdesk-secret" / "key") << "k";
  ASSERT_EQ(install({"--uninstall", "--remove-data"}).status, 0);
  EXPECT_FALSE(fs::exists(data_folder()));
  EXPECT_FALSE(fs::exists(home.root() / "config" / "com.zarn.shopdesk-secret"));
  EXPECT_EQ(files_outside_data(), std::vector<std::string>{});
}

TEST_F(Uninstall, RefusesWhileTheProgramRunsOrWithoutOurLayout) {
  add_autostart();
  fs::create_directories(data_folder());
  // Holding this lock makes the program look as if it were running. value_or(false) treats an
  // error and a lock held elsewhere alike, so the test goes on only with the lock in hand.
  auto lock = platform::File::open(data_folder() / "state.desktop.lock", {.read = true, .write = true, .create = true});
  ASSERT_TRUE(lock && lock->try_lock().value_or(false));
  const auto before = snapshot();
  auto run = install({"--uninstall"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("正在运行"), std::string::npos) << run.err;
  EXPECT_EQ(snapshot(), before);
  // Released first, so that the second refusal can only come from the missing marker file.
  lock->close();

  fs::remove(root() / ".zarn-shopdesk-install");
  // Taken again because the marker is now gone; a comparison with the first snapshot would always
  // differ.
  const auto unmarked = snapshot();
  run = install({"--uninstall"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(snapshot(), unmarked);
}

}  // namespace
