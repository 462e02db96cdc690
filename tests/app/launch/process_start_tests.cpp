/*
 * Starts the real probe program through `platform::start_detached` and checks what it inherited,
 * or why it never ran. The fixture sets the record path in the environment before a test body
 * runs, since the child learns it from there. A successful start returns without the record, so
 * those tests then poll for it with `wait_for_probe`, about six seconds at most.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/process_start.hpp"
#include "probe.hpp"

namespace {

using launch_test::probe_program;

class ProcessStartTest : public ::testing::Test {
 protected:
  void SetUp() override { launch_test::record_probe_into(home_.root() / "probe.txt"); }
  std::filesystem::path record() const { return home_.root() / "probe.txt"; }
  test_support::TempHome home_;
};

TEST_F(ProcessStartTest, StartsWithVerbatimArgumentsOnlyStandardDescriptorsAndOwnSession) {
  // A descriptor the caller holds without close-on-exec must still not reach
  // the started program.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 must already be open here; otherwise the leaked one would pass for a
  // standard descriptor in the check below.
  ASSERT_GE(leaked, 3);
  const std::vector<std::string> args{"--user-data-dir=/tmp/a b", "it's \"quoted\"\\", ""};
  auto started = platform::start_detached(probe_program, args, std::nullopt);
  ::close(leaked);
  ASSERT_TRUE(started.has_value()) << started.error().debug();
  const auto probe = launch_test::wait_for_probe(record());
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->args, args);
  EXPECT_EQ(probe->fds, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(probe->session_leader);
  // With no folder given, the program keeps the test's own working folder.
  EXPECT_EQ(probe->cwd, std::filesystem::current_path().string());
}

TEST_F(ProcessStartTest, RunsInTheGivenWorkingFolder) {
  const auto folder = home_.root() / "client folder";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(platform::start_detached(probe_program, {}, folder).has_value());
  const auto probe = launch_test::wait_for_probe(record());
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->cwd, folder.string());
  EXPECT_TRUE(probe->args.empty());
}

TEST_F(ProcessStartTest, ReportsWhyTheProgramDidNotStart) {
  const auto plain = home_.root() / "not-executable";
  // A stream creates the file without execute permission, and the temporary closes it at the end
  // of the statement.
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    std::filesystem::path program;
    std::optional<std::filesystem::path> folder;
    platform::IoKind kind;
  };
  const Case cases[] = {
      {home_.root() / "missing", std::nullopt, platform::IoKind::NotFound},
      {plain, std::nullopt, platform::IoKind::PermissionDenied},
      {probe_program, home_.root() / "no-such-folder", platform::IoKind::NotFound},
  };
  for (const auto& c : cases) {
    auto started = platform::start_detached(c.program, {}, c.folder);
    ASSERT_FALSE(started.has_value()) << c.program;
    EXPECT_EQ(started.error().kind, c.kind) << c.program << ": " << started.error().debug();
  }
  // The last case names the real probe, so a record here would mean it ran despite its missing
  // folder.
  EXPECT_FALSE(std::filesystem::exists(record()));
}

}  // namespace
