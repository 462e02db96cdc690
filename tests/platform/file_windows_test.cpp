// Files and folders on Windows: UTF-8 names at the interface, UTF-16 below.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/clock.hpp"
#include "platform/file.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using platform::EntryKind;
using platform::File;
using platform::IoKind;
using platform_test::TempDir;
using platform_test::utf8_path;

std::string contents(const fs::path& path) {
  const auto read = platform::read_file(path);
  // EXPECT is used because ASSERT returns without a value and so needs a void function. The
  // message, with its call to error(), is evaluated only when the read failed.
  EXPECT_TRUE(read) << read.error().debug();
  return read ? std::string(read->begin(), read->end()) : std::string();
}

class FilesWindows : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each one starts with a folder of its
  // own.
  TempDir dir;
};

TEST_F(FilesWindows, HandlesAreNotInheritable) {
  auto file = File::open(dir / "f", {.write = true, .create = true}).value();
  DWORD flags = 0;
  // An inheritable handle could pass to a child process and keep the file open there after this
  // process has closed it.
  ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(file.native()), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
}

TEST_F(FilesWindows, RegularOnlyRefusesAFolder) {
  fs::create_directory(dir / "segment.log");
  const auto opened = File::open(dir / "segment.log", {.append = true, .create = true, .no_follow = true, .regular_only = true});
  EXPECT_FALSE(opened);
  // The same options accept a plain file, so it is the folder that causes the refusal above.
  EXPECT_TRUE(File::open(dir / "plain.log", {.append = true, .create = true, .no_follow = true, .regular_only = true}));
}

TEST_F(FilesWindows, EntryKindsAndPrivateFolders) {
  EXPECT_EQ(platform::entry_kind(dir / "missing").value(), EntryKind::Missing);
  // Windows has separate error codes for a missing file and a missing parent folder; both must
  // come out as Missing.
  EXPECT_EQ(platform::entry_kind(dir / "missing" / "deeper").value(), EntryKind::Missing);

  const fs::path nested = dir / "com.zarn.shopdesk" / "logs" / ".locks";
  ASSERT_TRUE(platform::create_private_dirs(nested));
  ASSERT_TRUE(platform::create_private_dirs(nested));  // existing: no error
  // The trailing backslash must neither fail nor become part of the name; the folder is looked up
  // without it below.
  ASSERT_TRUE(platform::create_private_dirs(dir / "trailing\\"));
  EXPECT_EQ(platform::entry_kind(nested).value(), EntryKind::Directory);
  EXPECT_EQ(platform::entry_kind(dir / "trailing").value(), EntryKind::Directory);

  // Closing at once leaves no handle that could affect the checks that follow.
  File::open(dir / "file", {.write = true, .create = true}).value().close();
  EXPECT_EQ(platform::entry_kind(dir / "file").value(), EntryKind::Regular);
  EXPECT_FALSE(platform::create_private_dirs(dir / "file"));
  // A file cannot serve as a parent either. Only failure is required here, not a particular kind.
  EXPECT_FALSE(platform::create_private_dirs(dir / "file" / "below"));
}

TEST_F(FilesWindows, NonAsciiNamesCrossTheBoundaryAsUtf8) {
  // A user folder such as C:\Users\张三 is common on the machines we serve.
  const std::string name = "\xE5\xBC\xA0\xE4\xB8\x89";  // 张三
  // The bytes go through utf8_path because on Windows a path built from a plain narrow string may
  // be read in the active code page, which would garble them.
  const fs::path folder = dir.path() / utf8_path(name);
  ASSERT_TRUE(platform::create_private_dirs(folder / "logs"));
  {
    auto file = File::open(folder / "logs" / utf8_path("任务.log"), {.append = true, .create = true}).value();
    ASSERT_TRUE(file.write_all("x"));
  }
  const auto top = platform::list_dir(dir.path()).value();
  ASSERT_EQ(top.size(), 1u);
  // The listed name is compared byte for byte with the UTF-8 input, so it has made the trip to
  // UTF-16 and back unchanged.
  EXPECT_EQ(top[0].name, name);
  EXPECT_EQ(top[0].kind, EntryKind::Directory);
  const auto logs = platform::list_dir(folder / "logs").value();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].name, "任务.log");
  EXPECT_EQ(logs[0].kind, EntryKind::Regular);
  // A name from list_dir, turned back into a path, must open the same file.
  EXPECT_EQ(contents(folder / "logs" / utf8_path(logs[0].name)), "x");
}

TEST_F(FilesWindows, ListDirReportsKindsAndModificationTimes) {
  fs::create_directory(dir / "sub");
  File::open(dir / "a.log", {.write = true, .create = true}).value().close();
  const std::int64_t now = platform::unix_seconds().value();
  auto entries = platform::list_dir(dir.path()).value();
  std::sort(entries.begin(), entries.end(), [](const auto& l, const auto& r) { return l.name < r.name; });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "a.log");
  EXPECT_EQ(entries[0].kind, EntryKind::Regular);
  // Two minutes allow for a slow run or clock differences, yet catch a wrong epoch: Windows file
  // times count from 1601, which is 11,644,473,600 seconds before the Unix epoch.
  EXPECT_LE(std::abs(entries[0].mtime_seconds - now), 120);
  EXPECT_EQ(entries[1].name, "sub");
  EXPECT_EQ(entries[1].kind, EntryKind::Directory);

  EXPECT_TRUE(platform::list_dir(dir / "sub").value().empty());
}

TEST_F(FilesWindows, CanonicalizeGivesTheStoredFormOfAnyEquivalentPath) {
  fs::create_directory(dir / "Host");
  File::open(dir / "Host" / "Zarn-Host.exe", {.write = true, .create = true}).value().close();
  const auto expected = platform::canonicalize(dir / "Host" / "Zarn-Host.exe").value();
  EXPECT_TRUE(expected.is_absolute());
  // The path comparison respects case, so this checks the spelling stored on disk.
  EXPECT_EQ(expected.filename(), L"Zarn-Host.exe");
  EXPECT_FALSE(expected.wstring().starts_with(L"\\\\?\\")) << expected;

  // Only the last two components change case. File names normally ignore case on Windows, so this
  // still finds the file, and the result must have the stored spelling.
  std::wstring shouted = (dir / "HOST" / "ZARN-HOST.EXE").wstring();
  // The steps are Host, "." staying there, ".." up to the test folder, then Host again, ending at
  // the same file.
  const fs::path dotted = dir / "Host" / "." / ".." / "Host" / "Zarn-Host.exe";
  for (const fs::path& path : {fs::path(shouted), dotted}) {
    const auto resolved = platform::canonicalize(path);
    ASSERT_TRUE(resolved) << resolved.error().debug();
    EXPECT_EQ(*resolved, expected);
  }
  // The parent exists and only the last name is missing, and that is an error: a path that leads
  // nowhere has no stored form.
  EXPECT_EQ(platform::canonicalize(dir / "Host" / "missing.exe").error().kind, IoKind::NotFound);
}

}  // namespace
