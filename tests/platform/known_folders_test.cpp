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
    if (c.expected == "<passwd>") {
      if (const auto home = passwd_home()) expected = *home / below_home;
    } else if (c.expected) {
      expected = fs::path(*c.expected);
    }
    EXPECT_EQ(lookup(), expected) << variable << ": " << c.label;
  }
}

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
  fs::path home = root / "home";
  fs::path config = root / "config";

  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(config);
    env.set("HOME", home.string());
    env.set("XDG_CONFIG_HOME", config.string());
  }
  void write_user_dirs(const std::string& content) { std::ofstream(config / "user-dirs.dirs") << content; }
};

TEST_F(Downloads, ConfiguredFolderRelativeToHome) {
  fs::create_directories(home / "下载");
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

TEST_F(Downloads, NothingUnlessTheFolderExists) {
  EXPECT_EQ(platform::downloads_dir(), std::nullopt);
  write_user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/Missing\"\n");
  fs::create_directories(home / "Downloads");
  EXPECT_EQ(platform::downloads_dir(), std::nullopt);
}

}  // namespace
