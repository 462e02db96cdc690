// The Linux reader of an archive the Windows build wrote (a program of this
// machine, built by the Windows tree with the host compiler): libzip opens it
// with the same password and finds the zip cases.
#include <gtest/gtest.h>

#include "zip_check.hpp"

namespace {

const char* archive_path = nullptr;

TEST(WindowsArchive, OpensInLibzipWithTheSamePassword) { zarn::testing::expect_archive_holds_cases(archive_path); }

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 2) return 2;
  archive_path = argv[1];
  return RUN_ALL_TESTS();
}
