// The encrypted ZIP writer read back by libzip (zip_check.hpp); the archive
// lives only in the file it was given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "export_fixture.hpp"
#include "platform/file.hpp"
#include "platform/zip_writer.hpp"
#include "zip_check.hpp"

namespace zarn::testing {
namespace {

using ZipWriterTest = ExportFolders;

TEST_F(ZipWriterTest, EntriesNeedThePasswordAndHoldTheirCutContent) {
  const auto archive_path = downloads_ / ".tmpAbC123";
  {
    auto out = platform::File::open(archive_path, {.read = true, .write = true, .create_new = true}).value();
    auto writer = platform::zip::EncryptedZipWriter::start(out, zip_cases::password).value();
    for (const auto& entry : zip_cases::entries()) {
      write_text(logs_ / entry.name, entry.content);
      auto source = platform::File::open(logs_ / entry.name, {.read = true}).value();
      ASSERT_TRUE(writer.add(entry.name, std::move(source), zip_cases::limit)) << entry.name;
    }
    ASSERT_TRUE(writer.finish());
  }
  // libzip's own temporary file and rename would show as a second name.
  EXPECT_EQ(names_in(downloads_), std::vector<std::string>{".tmpAbC123"});
  expect_archive_holds_cases(archive_path);
}

}  // namespace
}  // namespace zarn::testing
