/*
 * Exercises the lookup of the data, config and downloads folders under controlled environments.
 * The first two share check_precedence, which sets the XDG variable and HOME for each row and
 * compares the lookup with the row's result: absolute variable, then HOME, then the passwd entry.
 * The Downloads fixture points HOME and XDG_CONFIG_HOME into a temporary tree and writes
 * user-dirs.dirs there, so its tests can cover parsing, fallback, creation with owner-only rights
 * and failure.
 */
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "platform/known_folders.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using platform_test::ScopedEnv;
using platform_test::TempDir;

// Gives nothing when the account has no entry or its home is not an absolute path;
// check_precedence then expects an empty result from the lookup too.
std::optional<fs::path> passwd_home() {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') return std::nullopt;
  return fs::path(entry->pw_dir);
}

struct FolderCase {
  const char* label;
  std::optional<std::string> xdg;
  std::optional<std::string> home;
  // Expected result; "<passwd>" stands for the account's home from passwd.
  std::optional<std::string> expected;
};

void check_precedence(const char* variable, const char* below_home,
                      std::optional<fs::path> (*lookup)(), std::initializer_list<FolderCase> cases) {
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set(variable, c.xdg);
    env.set("HOME", c.home);
    std::optional<fs::path> expected;
    // An empty optional never equals the literal, so a row without an expected path passes both
    // branches and leaves expected empty.
    if (c.expected == "<passwd>") {
      if (const auto home = passwd_home()) expected = *home / below_home;
    } else if (c.expected) {
      expected = fs::path(*c.expected);
    }
    EXPECT_EQ(lookup(), expected) << variable << ": " << c.label;
  }
}

// With HOME=/h, an empty or relative XDG_DATA_HOME such as "data" counts as unset and gives
// /h/.local/share; a relative HOME is skipped in the same way.
TEST(KnownFolders, LocalAppDataPrecedence) {
  check_precedence("XDG_DATA_HOME", ".local/share", &platform::local_app_data_dir,
                   {
                       {"variable wins", "/x/data", "/h", "/x/data"},
                       {"empty variable", "", "/h", "/h/.local/share"},
                       {"relative variable", "data", "/h", "/h/.local/share"},
                       {"unset variable", std::nullopt, "/h", "/h/.local/share"},
                       {"relative HOME", std::nullopt, "home", "<passwd>"},
                       {"no HOME", std::nullopt, std::nullopt, "<passwd>"},
                   });
}

TEST(KnownFolders, UserConfigPrecedence) {
  check_precedence("XDG_CONFIG_HOME", ".config", &platform::user_config_dir,
                   {
                       {"variable wins", "/x/config", "/h", "/x/config"},
                       {"empty variable", "", "/h", "/h/.config"},
                       {"relative variable", "config", "/h", "/h/.config"},
                       {"unset variable", std::nullopt, "/h", "/h/.config"},
                       {"empty HOME", "", "", "<passwd>"},
                   });
}

class Downloads : public ::testing::Test {
 protected:
  TempDir root;
  ScopedEnv env;
  // Built from root, so root has to be declared before both paths. config lies beside home, not in
  // it, which lets tests wipe home without losing the config folder.
  fs::path home = root / "home";
  fs::path config = root / "config";

  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(config);
    env.set("HOME", home.string());
    env.set("XDG_CONFIG_HOME", config.string());
  }
  // The temporary stream closes at the end of the statement, so the content is written out before
  // the lookup reads it.
  void write_user_dirs(const std::string& content) { std::ofstream(config / "user-dirs.dirs") << content; }
};

TEST_F(Downloads, ConfiguredFolderRelativeToHome) {
  fs::create_directories(home / "下载");
  // Two download lines: the later one wins, even with blanks before the name and around the equals
  // sign.
  write_user_dirs(
      "# written by xdg-user-dirs-update\n"
      "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
      "  XDG_DOWNLOAD_DIR = \"$HOME/下载\"\n");
  EXPECT_EQ(platform::downloads_dir(), home / "下载");
}

TEST_F(Downloads, ConfiguredAbsoluteFolderWithEscapes) {
  const fs::path target = root / "my \"dl\"";
  fs::create_directories(target);
  // The file holds my \"dl\" with backslashes, which must be read as the folder name my "dl".
  write_user_dirs("XDG_DOWNLOAD_DIR=\"" + (root / "my \\\"dl\\\"").string() + "\"\n");
  EXPECT_EQ(platform::downloads_dir(), target);
}

TEST_F(Downloads, FallsBackToHomeDownloads) {
  fs::create_directories(home / "Downloads");
  const struct {
    const char* label;
    std::optional<std::string> file;
  } cases[] = {
      {"no file", std::nullopt},
      {"no download line", "XDG_MUSIC_DIR=\"$HOME/Music\"\n"},
      {"commented out", "# XDG_DOWNLOAD_DIR=\"/elsewhere\"\n"},
      {"relative value", "XDG_DOWNLOAD_DIR=\"Downloads2\"\n"},
      {"unterminated", "XDG_DOWNLOAD_DIR=\"$HOME/x\n"},
      {"name glued to HOME", "XDG_DOWNLOAD_DIR=\"$HOMEx\"\n"},
  };
  for (const auto& c : cases) {
    fs::remove(config / "user-dirs.dirs");
    if (c.file) write_user_dirs(*c.file);
    EXPECT_EQ(platform::downloads_dir(), home / "Downloads") << c.label;
  }
}

// Windows always has the folder; here a home may lack it (a fresh account
// that never ran xdg-user-dirs), and then it is made, private to the user.
TEST_F(Downloads, MissingFolderIsMadePrivate) {
  const struct {
    const char* label;
    std::optional<std::string> file;
    fs::path made;
  } cases[] = {
      {"no file", std::nullopt, home / "Downloads"},
      {"configured folder", "XDG_DOWNLOAD_DIR=\"$HOME/文件/下载\"\n", home / "文件" / "下载"},
  };
  for (const auto& c : cases) {
    // Removes the folder made for the previous row, so that each row starts with it missing.
    fs::remove_all(home);
    fs::create_directories(home);
    fs::remove(config / "user-dirs.dirs");
    if (c.file) write_user_dirs(*c.file);
    EXPECT_EQ(platform::downloads_dir(), c.made) << c.label;
    EXPECT_TRUE(fs::is_directory(c.made)) << c.label;
    // For home/文件/下载 this checks 下载, then 文件, and stops at home, which the test made itself. The
    // walk ends there only because made lies below home.
    for (fs::path level = c.made; level != home; level = level.parent_path())
      EXPECT_EQ(fs::status(level).permissions() & fs::perms::all, fs::perms::owner_all) << c.label << ": " << level;
  }
}

TEST_F(Downloads, AnExistingFolderKeepsItsRights) {
  fs::create_directories(home / "Downloads");
  // Set explicitly to 0755, since the umask affects what create_directories leaves.
  fs::permissions(home / "Downloads", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(platform::downloads_dir(), home / "Downloads");
  EXPECT_EQ(fs::status(home / "Downloads").permissions() & fs::perms::all, fs::perms(0755));
}

TEST_F(Downloads, NothingWhenTheFolderCannotBeMade) {
  const struct {
    const char* label;
    std::optional<std::string> file;
    fs::path blocker;  // a plain file where a folder would have to be
  } cases[] = {
      {"a file named Downloads", std::nullopt, home / "Downloads"},
      {"a file above the configured folder", "XDG_DOWNLOAD_DIR=\"$HOME/file/Downloads\"\n", home / "file"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home);
    fs::create_directories(home);
    fs::remove(config / "user-dirs.dirs");
    if (c.file) write_user_dirs(*c.file);
    std::ofstream(c.blocker) << "kept\n";
    EXPECT_EQ(platform::downloads_dir(), std::nullopt) << c.label;
    // Reading the line back shows that the blocking file was neither replaced nor emptied.
    std::ifstream in(c.blocker);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "kept") << c.label;
  }
}

}  // namespace
