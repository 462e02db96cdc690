// The encrypted ZIP writer read back by libzip: every entry needs the
// password, holds at most the first `limit` bytes, is Deflate under
// WinZip AES-256 (AE-2) and carries the DOS epoch; the archive lives only
// in the file it was given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "export_fixture.hpp"
#include "platform/file.hpp"
#include "platform/zip_writer.hpp"
#include "zip_reader.hpp"

namespace zarn::testing {
namespace {

constexpr std::uint64_t limit = 2'097'152;
constexpr const char* password = "0123456789abcdef0123456789abcdef";

using ZipWriterTest = ExportFolders;

TEST_F(ZipWriterTest, EntriesNeedThePasswordAndHoldTheirCutContent) {
  struct Entry {
    std::string name;
    std::string content;
  };
  const std::vector<Entry> entries = {
      {"empty.log", ""},
      {"small.log", "[2026-12-14][09:05:07.042][desktop][INFO] pid=1 event=x\n"},
      {"exactly-limit.log", numbered_lines(limit)},
      {"big.log", numbered_lines(3 * 1024 * 1024)},
  };
  const auto archive_path = downloads_ / ".tmpAbC123";
  {
    auto out = platform::File::open(archive_path, {.read = true, .write = true, .create_new = true}).value();
    auto writer = platform::zip::EncryptedZipWriter::start(out, password).value();
    for (const auto& entry : entries) {
      write_text(logs_ / entry.name, entry.content);
      auto source = platform::File::open(logs_ / entry.name, {.read = true}).value();
      ASSERT_TRUE(writer.add(entry.name, std::move(source), limit)) << entry.name;
    }
    ASSERT_TRUE(writer.finish());
  }
  // libzip's own temporary file and rename would show as a second name.
  EXPECT_EQ(names_in(downloads_), std::vector<std::string>{".tmpAbC123"});

  ZipArchive archive(archive_path);
  ASSERT_TRUE(archive.is_open());
  std::vector<std::string> expected_names;
  for (const auto& entry : entries) expected_names.push_back(entry.name);
  EXPECT_EQ(archive.names(), expected_names);
  for (const auto& entry : entries) {
    const zip_stat_t st = archive.stat(entry.name);
    EXPECT_EQ(st.encryption_method, ZIP_EM_AES_256) << entry.name;
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << entry.name;
    EXPECT_EQ(st.mtime, dos_epoch()) << entry.name;

    const auto without = archive.read(entry.name, nullptr);
    ASSERT_FALSE(without) << entry.name;
    EXPECT_EQ(without.error(), ZIP_ER_NOPASSWD) << entry.name;
    EXPECT_FALSE(archive.read(entry.name, "fedcba9876543210fedcba9876543210")) << entry.name;

    const auto content = archive.read(entry.name, password);
    ASSERT_TRUE(content) << entry.name << " error " << content.error();
    // Compared whole, not diffed: a diff of megabytes of lines takes minutes.
    const std::string expected = entry.content.substr(0, limit);
    EXPECT_EQ(content->size(), expected.size()) << entry.name;
    EXPECT_TRUE(*content == expected) << entry.name;
  }
  EXPECT_EQ(aes256_deflate_headers(archive_path), 2 * entries.size());
}

}  // namespace
}  // namespace zarn::testing
