// Files and folders on Linux: modes, descriptor flags, FIFOs and raw names.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/file.hpp"
#include "test_support.hpp"

namespace {

using platform_test::mode_of;

namespace fs = std::filesystem;
using platform::EntryKind;
using platform::File;
using platform::IoKind;
using platform::OpenOptions;
using platform_test::TempDir;

// Pins the umask for one test, so that modes show what the code asked for.
class ScopedUmask {
 public:
  // umask() sets the new mask and returns the old one in a single call, so the initialiser both
  // switches and saves. The mask belongs to the whole process, not to a thread.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  // A copy would restore the saved mask a second time, perhaps over one set in between.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

TEST(FileOpen, CreatesPrivateFilesWhateverTheUmask) {
  TempDir dir;
  // With a mask of 0 the kernel removes no bits. A mask of 077 would turn a requested 0666 into
  // 0600 and hide the difference.
  ScopedUmask umask(0);
  auto file = File::open(dir / "new", OpenOptions{.write = true, .create = true});
  ASSERT_TRUE(file) << file.error().debug();
  EXPECT_EQ(mode_of(dir / "new"), 0600u);
}

TEST(FileOpen, DescriptorIsCloseOnExec) {
  TempDir dir;
  auto file = File::open(dir / "f", OpenOptions{.read = true, .write = true, .create = true});
  ASSERT_TRUE(file);
  // FD_CLOEXEC is a descriptor flag, read with F_GETFD; F_GETFL gives the status flags of the open
  // file and does not contain it.
  const int flags = ::fcntl(static_cast<int>(file->native()), F_GETFD);
  EXPECT_NE(flags & FD_CLOEXEC, 0);
}

TEST(FileOpen, NoFollowRefusesSymlinkAsLastComponent) {
  TempDir dir;
  ASSERT_TRUE(File::open(dir / "target", OpenOptions{.write = true, .create = true}));
  fs::create_symlink(dir / "target", dir / "link");

  // The target exists and could be written, so an open that followed the link would succeed here.
  const auto refused = File::open(dir / "link", OpenOptions{.write = true, .append = true, .create = true, .no_follow = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoKind::FilesystemLoop);

  // Two controls: the link works without no_follow, and no_follow accepts a real file. The refusal
  // above thus comes from the two together.
  EXPECT_TRUE(File::open(dir / "link", OpenOptions{.write = true}));
  EXPECT_TRUE(File::open(dir / "target", OpenOptions{.write = true, .no_follow = true}));
}

TEST(FileOpen, RegularOnlyRefusesOtherObjects) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  // mkfifo() returns 0 on success. Nothing opens the other end of this FIFO during the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(File::open(dir / "plain", OpenOptions{.write = true, .create = true}));

  const struct {
    const char* name;
    bool accepted;
  } cases[] = {{"folder", false}, {"fifo", false}, {"plain", true}};
  for (const auto& c : cases) {
    // A FIFO without a writer would block a plain open; it must be refused at once.
    const auto file = File::open(dir / c.name, OpenOptions{.read = true, .regular_only = true});
    EXPECT_EQ(file.has_value(), c.accepted) << c.name;
    if (!file) {
      // Either kind is accepted for both refused objects, so the test does not fix which check
      // turns them away.
      EXPECT_TRUE(file.error().kind == IoKind::InvalidInput || file.error().kind == IoKind::IsADirectory) << c.name;
    }
  }
}

TEST(FileOpen, RegularOnlyHandleStillBlocksNormally) {
  // The type check must not leave the handle non-blocking.
  TempDir dir;
  auto file = File::open(dir / "f", OpenOptions{.read = true, .write = true, .create = true, .regular_only = true});
  ASSERT_TRUE(file);
  // O_NONBLOCK given to open() stays set on the open file until F_SETFL clears it, so one used
  // during the type check would still show here.
  EXPECT_EQ(::fcntl(static_cast<int>(file->native()), F_GETFL) & O_NONBLOCK, 0);
}

TEST(ReadFile, TellsMissingFromOtherFailures) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  const struct {
    const char* name;
    // Linux lets a folder be opened for reading and fails the read with EISDIR, so this error may
    // arise after a successful open. A missing parent, as in "absent/x", counts as NotFound too.
    IoKind kind;
  } cases[] = {{"absent", IoKind::NotFound}, {"folder", IoKind::IsADirectory}, {"absent/x", IoKind::NotFound}};
  for (const auto& c : cases) {
    const auto content = platform::read_file(dir / c.name);
    ASSERT_FALSE(content) << c.name;
    EXPECT_EQ(content.error().kind, c.kind) << c.name;
  }
  auto file = File::open(dir / "empty", OpenOptions{.write = true, .create = true});
  ASSERT_TRUE(file);
  // An empty file is a success with no bytes, distinct from the NotFound of an absent one.
  EXPECT_EQ(platform::read_file(dir / "empty").value(), std::vector<std::uint8_t>{});
}

TEST(CreatePrivateDirs, MakesEveryMissingLevelPrivate) {
  TempDir dir;
  ScopedUmask umask(0);
  // The trailing slash gives the path an empty last component, which must be neither an error nor
  // an extra level.
  ASSERT_TRUE(platform::create_private_dirs(dir / "a/b/c/"));
  // Parents are checked as well as the last folder: under this mask, plain
  // std::filesystem::create_directories would leave all three at 0777.
  for (const char* level : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(dir / level), 0700u) << level;
  // Already there: no error, and nothing changed.
  EXPECT_TRUE(platform::create_private_dirs(dir / "a/b/c"));
}

TEST(CreatePrivateDirs, LeavesExistingFoldersAsTheyAre) {
  TempDir dir;
  fs::create_directory(dir / "shared");
  // chmod() ignores the umask, so the starting mode is exactly 0755 whatever mask the test runs
  // under.
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 0755), 0);
  ASSERT_TRUE(platform::create_private_dirs(dir / "shared/own"));
  // Only the folder that the call creates becomes 0700; the parent it passes through keeps its
  // 0755.
  EXPECT_EQ(mode_of(dir / "shared"), 0755u);
  EXPECT_EQ(mode_of(dir / "shared/own"), 0700u);
}

TEST(CreatePrivateDirs, FileInTheWayIsAnError) {
  TempDir dir;
  ASSERT_TRUE(File::open(dir / "file", OpenOptions{.write = true, .create = true}));
  const struct {
    const char* path;
    // The kind depends on where the file stands: as the last component its name is taken, while as
    // a parent it cannot hold "sub".
    IoKind kind;
  } cases[] = {{"file", IoKind::AlreadyExists}, {"file/sub", IoKind::NotADirectory}};
  for (const auto& c : cases) {
    const auto made = platform::create_private_dirs(dir / c.path);
    ASSERT_FALSE(made) << c.path;
    EXPECT_EQ(made.error().kind, c.kind) << c.path;
  }
}

TEST(EntryKind, DoesNotFollowLinks) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  ASSERT_TRUE(File::open(dir / "file", OpenOptions{.write = true, .create = true}));
  // The link points to a folder, so a lookup that followed it would say Directory instead of
  // Symlink.
  fs::create_symlink(dir / "folder", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    // A missing name is a value here, not an error, which is why value() can be called on every
    // row.
    EntryKind kind;
  } cases[] = {{"folder", EntryKind::Directory}, {"file", EntryKind::Regular}, {"link", EntryKind::Symlink},
               {"fifo", EntryKind::Other},       {"absent", EntryKind::Missing}};
  for (const auto& c : cases) EXPECT_EQ(platform::entry_kind(dir / c.name).value(), c.kind) << c.name;

  // Here the parent exists but is a regular file. That is reported as an error, unlike the plain
  // absence in the table above.
  const auto blocked = platform::entry_kind(dir / "file/below");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, IoKind::NotADirectory);
}

TEST(ListDir, GivesRawNamesKindsAndTimes) {
  TempDir dir;
  // The byte 0xFF does not occur in valid UTF-8. The space after it also ends the hex escape,
  // which would take in any hex digits that followed.
  const std::string odd_name = "bad\xff name";  // not UTF-8: callers decide what to skip
  fs::create_directory(dir / "sub");
  ASSERT_TRUE(File::open(dir / odd_name, OpenOptions{.write = true, .create = true}));
  // The target is never created, so reading the kind through the link would fail.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // utimes() takes the access time first and the modification time second. They differ so that a
  // mix-up shows: 1'234'567'890 is expected below.
  const timeval times[2] = {{1'000'000'000, 0}, {1'234'567'890, 0}};
  ASSERT_EQ(::utimes((dir / odd_name).c_str(), times), 0);

  auto entries = platform::list_dir(dir.path());
  ASSERT_TRUE(entries) << entries.error().debug();
  // Directory order is not specified. Sorted by name the entries start with 'b', 'd' and 's',
  // which fixes the indexes used below.
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // A count of three also shows that "." and ".." are left out.
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, odd_name);
  EXPECT_EQ((*entries)[0].kind, EntryKind::Regular);
  EXPECT_EQ((*entries)[0].mtime_seconds, 1'234'567'890);
  EXPECT_EQ((*entries)[1].name, "dangling");
  EXPECT_EQ((*entries)[1].kind, EntryKind::Symlink);
  EXPECT_EQ((*entries)[2].name, "sub");
  EXPECT_EQ((*entries)[2].kind, EntryKind::Directory);
}

TEST(Canonicalize, ResolvesLinksAndDotsOrFails) {
  TempDir dir;
  // The temporary folder may itself lie behind a link, so expected paths are built on its resolved
  // form.
  const fs::path real = platform::canonicalize(dir.path()).value();
  fs::create_directories(dir / "a/b");
  fs::create_symlink(dir / "a/b", dir / "to-b");
  // Links must be resolved before "..": to-b leads to a/b, ".." to a, "b" to a/b, and "." stays
  // there. Cancelling "to-b/.." as text would give "b" in the top folder, which does not exist.
  EXPECT_EQ(platform::canonicalize(dir / "to-b/../b/.").value(), real / "a/b");

  // A link to itself exists as a name but has no end to reach, so it must not be taken for a
  // missing file.
  fs::create_symlink(dir / "loop", dir / "loop");
  const struct {
    const char* path;
    IoKind kind;
  } cases[] = {{"absent", IoKind::NotFound}, {"loop", IoKind::FilesystemLoop}};
  for (const auto& c : cases) {
    const auto resolved = platform::canonicalize(dir / c.path);
    ASSERT_FALSE(resolved) << c.path;
    EXPECT_EQ(resolved.error().kind, c.kind) << c.path;
  }
}

}  // namespace
