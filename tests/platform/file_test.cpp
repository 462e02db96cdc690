// Files as every backend must give them: the same results for the same calls.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.hpp"
#include "test_support.hpp"

namespace {

using platform_test::bytes;

using platform::File;
using platform::IoKind;
using platform::OpenOptions;
using platform_test::TempDir;

TEST(FileOpen, MissingFileWithoutCreateIsNotFound) {
  TempDir dir;
  const auto file = File::open(dir / "absent", OpenOptions{.read = true});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, IoKind::NotFound);
}

TEST(FileOpen, ModesCreateTruncateAndAppend) {
  TempDir dir;
  const auto path = dir / "data.txt";
  {
    auto file = File::open(path, {.write = true, .create = true}).value();
    ASSERT_TRUE(file.write_all("line one\r\n"));
    // Eight letters and spaces plus CR and LF make 10 bytes; translated line endings would change
    // the count.
    EXPECT_EQ(file.size().value(), 10u);
  }
  {
    // append is enough to write: neither write nor create is set, and the file is already there.
    auto file = File::open(path, {.append = true}).value();
    ASSERT_TRUE(file.write_all("two\n"));
  }
  EXPECT_EQ(platform::read_file(path).value(), bytes("line one\r\ntwo\n"));
  {
    // The size is read before any write, so the emptying must happen during the open.
    auto file = File::open(path, {.write = true, .truncate = true}).value();
    EXPECT_EQ(file.size().value(), 0u);
  }
  // Options that ask for nothing, or for truncating without writing.
  for (const OpenOptions& refused : {OpenOptions{}, OpenOptions{.read = true, .truncate = true}}) {
    // The file exists by now, so the refusal can only concern the options.
    const auto file = File::open(path, refused);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind, IoKind::InvalidInput);
  }
}

TEST(FileIo, PositionalReadWriteTruncateAndAppend) {
  TempDir dir;
  auto file = File::open(dir / "f", OpenOptions{.read = true, .write = true, .create = true});
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_at(0, bytes("hello world")));
  // "hello world" has 11 bytes; five bytes at offset 6 replace "world" in place and leave the
  // length alone.
  ASSERT_TRUE(file->write_at(6, bytes("there")));
  std::vector<std::uint8_t> buffer(32);
  auto got = file->read_at(0, buffer);
  ASSERT_TRUE(got);
  // The buffer holds 32 bytes, and only the first *got of them came from the file.
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got)), "hello there");
  // Reading past the end is a success with 0 bytes, so callers can tell the end of the file from a
  // failure.
  EXPECT_EQ(file->read_at(100, buffer).value(), 0u);

  ASSERT_TRUE(file->truncate(5));
  EXPECT_EQ(file->size().value(), 5u);
  got = file->read_at(0, buffer);
  ASSERT_TRUE(got);
  // The buffer still holds "hello there" from the first read if the call leaves the rest
  // untouched; the count of 5 is what cuts it to "hello".
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got)), "hello");
  ASSERT_TRUE(file->sync());
  file->close();
  EXPECT_FALSE(file->is_open());

  auto log = File::open(dir / "f", OpenOptions{.append = true});
  ASSERT_TRUE(log);
  // The append must land at the new end, offset 5, and not at the former end, 11.
  ASSERT_TRUE(log->write_all(std::string_view("!\n")));
  EXPECT_EQ(platform::read_file(dir / "f").value(), bytes("hello!\n"));
}

TEST(FileIo, OperationsOnClosedHandleFail) {
  // A default-constructed File has no open file behind it. Its operations must return a failure
  // the caller can test.
  File closed;
  EXPECT_FALSE(closed.is_open());
  EXPECT_FALSE(closed.size());
  EXPECT_FALSE(closed.write_all(std::string_view("x")));
  EXPECT_FALSE(closed.try_lock());
}

TEST(ListDir, EmptyFolderIsEmptyAndMissingFolderIsNotFound) {
  TempDir dir;
  // An empty folder gives a success with no entries, so "." and ".." are not listed.
  EXPECT_TRUE(platform::list_dir(dir.path()).value().empty());
  const auto entries = platform::list_dir(dir / "absent");
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().kind, IoKind::NotFound);
}

TEST(RemoveFile, RemovesOnceThenNotFound) {
  TempDir dir;
  ASSERT_TRUE(File::open(dir / "f", OpenOptions{.write = true, .create = true}));
  EXPECT_TRUE(platform::remove_file(dir / "f"));
  // Removing an absent file is an error, not a silent success; callers who don't mind must check
  // for NotFound.
  const auto again = platform::remove_file(dir / "f");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, IoKind::NotFound);
  EXPECT_EQ(platform::read_file(dir / "f").error().kind, IoKind::NotFound);
}

TEST(FileOpen, CreateNewRefusesAnExistingNameAndKeepsIt) {
  TempDir dir;
  const auto path = dir / "fresh";
  {
    // The inner scope ends the first handle's life before the name is tried again, so the second
    // open meets only the existing name.
    auto file = File::open(path, {.write = true, .create_new = true}).value();
    ASSERT_TRUE(file.write_all("first"));
  }
  const auto again = File::open(path, {.write = true, .create_new = true});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, IoKind::AlreadyExists);
  // A refused open must not have emptied the file on its way to the error.
  EXPECT_EQ(platform::read_file(path).value(), bytes("first"));
}

TEST(RenameNoReplace, MovesOnlyOntoAFreeName) {
  struct Case {
    const char* label;
    bool target_exists;
  };
  // Each case gets its own TempDir, so the files of one cannot decide the result of the other.
  for (const Case c : {Case{"free name", false}, Case{"taken name", true}}) {
    TempDir dir;
    const auto from = dir / ".tmpabc123";
    const auto to = dir / "archive.zip";
    ASSERT_TRUE(File::open(from, {.write = true, .create = true}).value().write_all("new"));
    if (c.target_exists) {
      ASSERT_TRUE(File::open(to, {.write = true, .create = true}).value().write_all("old"));
    }

    // POSIX rename() silently replaces an existing target file, so a plain call to it would fail
    // the "taken name" case.
    const auto moved = platform::rename_no_replace(from, to);
    if (c.target_exists) {
      ASSERT_FALSE(moved) << c.label;
      EXPECT_EQ(moved.error().kind, IoKind::AlreadyExists) << c.label;
      // After a refusal both files must be whole: the target still "old", the source still "new"
      // and free for another try.
      EXPECT_EQ(platform::read_file(to).value(), bytes("old")) << c.label;
      EXPECT_EQ(platform::read_file(from).value(), bytes("new")) << c.label;
    } else {
      ASSERT_TRUE(moved) << c.label;
      EXPECT_EQ(platform::read_file(to).value(), bytes("new")) << c.label;
      // The old name must be gone, which tells a move from a copy.
      EXPECT_EQ(platform::read_file(from).error().kind, IoKind::NotFound) << c.label;
    }
  }
}

}  // namespace
