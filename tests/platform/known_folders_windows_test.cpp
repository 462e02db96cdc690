#include <filesystem>

#include <gtest/gtest.h>

#include "platform/known_folders.hpp"

namespace {

namespace fs = std::filesystem;

TEST(KnownFoldersWindows, UserFoldersAreAbsoluteAndExist) {
  // The system's own answer, not an environment variable a caller can set.
  for (const auto& folder : {platform::local_app_data_dir(), platform::user_config_dir()}) {
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->is_absolute()) << *folder;
    EXPECT_TRUE(fs::is_directory(*folder)) << *folder;
  }
  EXPECT_NE(platform::local_app_data_dir(), platform::user_config_dir());
  if (const auto downloads = platform::downloads_dir()) {
    EXPECT_TRUE(fs::is_directory(*downloads)) << *downloads;
  }
}

}  // namespace
