// The package reader: what a good package unpacks to, and the entries that
// must fail the whole unpack before they could write outside the folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "release_package/ustar.hpp"
#include "temp_state.hpp"
#include "update_server.hpp"

namespace {

namespace fs = std::filesystem;

using update_server::bytes;
using update_server::read;

class TarPackage : public ::testing::Test {
 protected:
  // Entries are unpacked into a subfolder of the temporary home, so a name that climbs one level
  // up lands in the home itself, where a test can look for it.
  void SetUp() override { fs::create_directories(folder); }
  test_support::TempHome home;
  fs::path folder = home.root() / "unpacked";
};

TEST_F(TarPackage, FilesFoldersAndTheExecutableBit) {
  // Names come with and without "./". "lib/deep/empty.so" has no folder entries of its own, so the
  // reader has to create its parents. The 1500 bytes need three 512-byte blocks, the last one
  // filled to 476 bytes, and the padding must not end up in the file.
  const auto archive = update_server::tar({
      {.name = "./", .content = "", .mode = 0755, .kind = '5'},
      {.name = "./zarn-shopdesk", .content = "#!/bin/sh\necho new\n", .mode = 0755},
      {.name = "share/", .content = "", .mode = 0755, .kind = '5'},
      {.name = "share/notes.txt", .content = std::string(1500, 'n'), .mode = 0644},
      {.name = "lib/deep/empty.so", .content = "", .mode = 0644},
  });
  ASSERT_TRUE(zarn::release_package::unpack_tar(bytes(archive), folder).has_value());
  EXPECT_EQ(read(folder / "zarn-shopdesk"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(read(folder / "share" / "notes.txt"), std::string(1500, 'n'));
  EXPECT_TRUE(fs::is_regular_file(folder / "lib" / "deep" / "empty.so"));
  const auto program = fs::status(folder / "zarn-shopdesk").permissions();
  const auto notes = fs::status(folder / "share" / "notes.txt").permissions();
  EXPECT_NE(program & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(notes & fs::perms::owner_exec, fs::perms::none);
  // Nothing for the group or others, whatever the archive said.
  EXPECT_EQ(program & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST_F(TarPackage, UnsafeOrUnknownEntriesFailAndWriteNothingOutside) {
  const std::string good = update_server::tar({{.name = "zarn-shopdesk", .content = "x", .mode = 0755}});
  std::string bad_checksum = good;
  // The name stands at the start of a ustar header and counts towards its checksum. Turning 'z'
  // into 'Z' after the sum was taken lowers the real sum by 32, so the stored one no longer
  // matches.
  bad_checksum[0] = 'Z';
  // Keeps the 512-byte header and 100 bytes of the content block, so the archive ends in the
  // middle of a block.
  std::string cut = good.substr(0, 512 + 100);
  // Keeps the header and the one whole content block (512 + 512) and drops the zero blocks that
  // end an archive. The entry itself is complete, yet the unpack must fail.
  std::string no_end = good.substr(0, 1024);
  struct Case {
    const char* name;
    std::string archive;
  };
  const Case cases[] = {
      {"climbs out", update_server::tar({{.name = "../outside", .content = "x"}})},
      {"climbs out deeper", update_server::tar({{.name = "a/../../outside", .content = "x"}})},
      {"absolute", update_server::tar({{.name = "/tmp/outside", .content = "x"}})},
      {"symbolic link", update_server::tar({{.name = "link", .content = "", .kind = '2'}})},
      {"extended header", update_server::tar({{.name = "pax", .content = "30 path=../outside\n", .kind = 'x'}})},
      {"bad checksum", bad_checksum},
      {"cut short", cut},
      {"no end marker", no_end},
      {"not ustar", std::string(512, 'a') + std::string(1024, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an empty folder: a name left by an earlier case could make the unpack fail
    // for the wrong reason, since existing names are refused too.
    fs::remove_all(folder);
    fs::create_directories(folder);
    EXPECT_FALSE(zarn::release_package::unpack_tar(bytes(c.archive), folder).has_value());
    // Both climbing names would land here: from "unpacked", "../outside" goes up once, and
    // "a/../../outside" goes into "a" and then up twice.
    EXPECT_FALSE(fs::exists(home.root() / "outside"));
  }
}

TEST_F(TarPackage, AnExistingNameIsNeverOverwritten) {
  const auto archive = update_server::tar({{.name = "a", .content = "1"}, {.name = "a", .content = "2"}});
  EXPECT_FALSE(zarn::release_package::unpack_tar(bytes(archive), folder).has_value());
  // The first entry was written before the second one failed, and it keeps its content. A failed
  // unpack can therefore leave files behind in the folder.
  EXPECT_EQ(read(folder / "a"), "1");
}

}  // namespace
