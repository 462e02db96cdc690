// The encrypted ZIP writer of the Windows build writes the zip cases into the
// exchange folder; the Linux reader (zip_check_host.cpp, the test
// diagnostics.linux-reader) opens that archive with the same password.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/file.hpp"
#include "platform/zip_writer.hpp"
#include "zip_cases.hpp"

namespace zarn::testing {
namespace {

namespace fs = std::filesystem;

TEST(WindowsZipWriter, WritesTheCasesForTheLinuxReader) {
  const fs::path exchange(SHOPDESK_ZIP_EXCHANGE);
  const fs::path sources = exchange / "sources";
  std::error_code ignored;
  fs::remove_all(exchange, ignored);
  ASSERT_TRUE(fs::create_directories(sources));
  const auto archive_path = exchange / "windows.zip";
  {
    auto out = platform::File::open(archive_path, {.read = true, .write = true, .create_new = true}).value();
    auto writer = platform::zip::EncryptedZipWriter::start(out, zip_cases::password).value();
    for (const auto& entry : zip_cases::entries()) {
      std::ofstream(sources / entry.name, std::ios::binary) << entry.content;
      auto source = platform::File::open(sources / entry.name, {.read = true}).value();
      ASSERT_TRUE(writer.add(entry.name, std::move(source), zip_cases::limit)) << entry.name;
    }
    ASSERT_TRUE(writer.finish());
  }
  EXPECT_GT(fs::file_size(archive_path), 0u);
}

}  // namespace
}  // namespace zarn::testing
