// The Windows install step of the self-update: the package is the signed
// installer program itself (here a probe of ours, signed with the test key
// at build time by the minisign tool); the install checks the signature
// again, writes it into a private folder and starts it there with its
// basic-interface switch, then ends the program. A package that does not
// match its signature starts nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/base64.hpp"
#include "platform/path_text.hpp"
#include "shell/self_update/self_update.hpp"
#include "temp_state.hpp"

namespace {

namespace fs = std::filesystem;
namespace up = zarn::shell::self_update;
using namespace std::chrono_literals;

// Reads in binary mode so that Windows does not turn line ends into other bytes; the signature is
// over the exact bytes. A file that cannot be opened gives an empty string and no error, which is
// why the tests check the probe for emptiness first.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string base64_of(const std::string& text) {
  return platform::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A line counts only when its '\n' has been written: "a\nb" gives {"a"}, and the unfinished "b" is
// dropped. Text without any '\n' gives an empty list.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (auto end = text.find('\n'); end != std::string::npos; at = end + 1, end = text.find('\n', at))
    lines.push_back(text.substr(at, end - at));
  return lines;
}

class WindowsInstall : public ::testing::Test {
 protected:
  // A started program inherits the environment, so the path has to be set before install() runs;
  // the tests then look for the record at that path.
  void SetUp() override { test_support::set_env("SHOPDESK_INSTALLER_RECORD", platform::path_to_utf8(record)); }
  void TearDown() override { test_support::set_env("SHOPDESK_INSTALLER_RECORD", std::nullopt); }

  up::Updater updater() const {
    auto built = up::Updater::build({.endpoint = "http://127.0.0.1:9/desktop-updates/latest.json",
                                     .pubkey = base64_of(read_bytes(SHOPDESK_UPDATE_PUBLIC_KEY)),
                                     .require_signed_version = true,
                                     .current_version = "0.1.1",
                                     .package_limit = 1 << 26});
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }
  // The signature comes from a file made at build time for the probe's bytes, so install() accepts
  // those bytes and no others. The tests hand the package over themselves and download nothing
  // from this url.
  up::OfferedUpdate offer() const {
    return {.version = "9.9.9",
            .notes = std::nullopt,
            .pub_date = std::nullopt,
            .url = "http://127.0.0.1:9/desktop-updates/shopdesk-x64-setup.exe",
            .signature = base64_of(read_bytes(SHOPDESK_INSTALLER_SIGNATURE))};
  }

  // `home` has to stay the first member: the initialisers of `record` and `target` below read its
  // root.
  test_support::TempHome home;
  fs::path record = home.root() / "installer-record.txt";
  std::vector<int> exits;
  // The exit callback only notes the code instead of ending the process, so the test goes on and
  // can see how often, and with what code, the install asked for the end.
  up::InstallTarget target{.executable = home.root() / "zarn-shopdesk.exe",
                           .exit = [this](int code) { exits.push_back(code); }};
};

TEST_F(WindowsInstall, StartsTheSignedInstallerWithItsBasicInterfaceThenEnds) {
  const std::string installer = read_bytes(SHOPDESK_INSTALLER_PROBE);
  ASSERT_FALSE(installer.empty());
  const auto installed = updater().install(
      offer(), std::span(reinterpret_cast<const std::uint8_t*>(installer.data()), installer.size()), target);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  // The braces make a list with the single element 0, so this passes only if exit was called
  // exactly once, with code 0.
  EXPECT_EQ(exits, std::vector<int>{0});

  // The installer is a process of its own and may write its record after install() has returned.
  // The loop looks every 20 ms and gives up after 60 s, so a program that never starts fails the
  // test and does not hang it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(record)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the installer did not start";
    std::this_thread::sleep_for(20ms);
  }
  const auto lines = lines_of(read_bytes(record));
  // The record holds the path of the started program, then a folder, then the switch it was given.
  ASSERT_EQ(lines.size(), 3u);
  const fs::path program = platform::path_from_utf8(lines[0]);
  EXPECT_EQ(program.filename(), "shopdesk-9.9.9-setup.exe");
  EXPECT_TRUE(platform::path_to_utf8(program.parent_path().filename()).starts_with("shopdesk-update-"));
  // Compares the folders on disk and not their text, so two spellings of one path, such as a short
  // and a long Windows name, still match.
  EXPECT_EQ(fs::equivalent(platform::path_from_utf8(lines[1]), program.parent_path()), true);
  EXPECT_EQ(lines[2], std::string(up::installer_basic_ui_switch));
  EXPECT_EQ(read_bytes(program), installer);
}

TEST_F(WindowsInstall, APackageThatIsNotTheSignedOneStartsNothing) {
  std::string installer = read_bytes(SHOPDESK_INSTALLER_PROBE);
  ASSERT_FALSE(installer.empty());
  // Flips the lowest bit of the last byte. The length stays the same, so nothing but the content
  // can tell this package from the signed one.
  installer.back() = static_cast<char>(installer.back() ^ 1);
  const auto installed = updater().install(
      offer(), std::span(reinterpret_cast<const std::uint8_t*>(installer.data()), installer.size()), target);
  EXPECT_FALSE(installed.has_value());
  // A refused package must leave the running program alone: the exit callback is never called.
  EXPECT_TRUE(exits.empty());
}

}  // namespace
