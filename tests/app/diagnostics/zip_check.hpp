// What an archive of the zip cases must hold, read with libzip as any
// WinZip-AES-capable reader would: every entry needs the password, holds at
// most the first `limit` bytes, is Deflate under WinZip AES-256 (AE-2) and
// carries the DOS epoch.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "zip_cases.hpp"
#include "zip_reader.hpp"

namespace zarn::testing {

inline void expect_archive_holds_cases(const std::filesystem::path& archive_path) {
  const auto entries = zip_cases::entries();
  ZipArchive archive(archive_path);
  ASSERT_TRUE(archive.is_open()) << archive_path;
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
    EXPECT_FALSE(archive.read(entry.name, zip_cases::wrong_password)) << entry.name;

    const auto content = archive.read(entry.name, zip_cases::password);
    ASSERT_TRUE(content) << entry.name << " error " << content.error();
    // Compared whole, not diffed: a diff of megabytes of lines takes minutes.
    const std::string expected = entry.content.substr(0, zip_cases::limit);
    EXPECT_EQ(content->size(), expected.size()) << entry.name;
    EXPECT_TRUE(*content == expected) << entry.name;
  }
  EXPECT_EQ(aes256_deflate_headers(archive_path), 2 * entries.size());
}

}  // namespace zarn::testing
