// The package store on real folders: the manifest check, the version read,
// the recovery of `previous` and the switch with its backup and restore.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "cloud/cloud_log.hpp"
#include "package/extension_package.hpp"
#include "package_fixture.hpp"
#include "shopdesk/build_settings.hpp"

namespace {

using namespace package_test;
namespace app = zarn::app;

// Runs the package store against real folders under a temporary directory: a case lays out
// `current`, `previous` or a staged folder, calls the store, then checks both the returned text
// and what is left on disk. The fixture fixes the folder names and builds staged packages; a
// switch takes a staged folder together with the manifest read from it. The manifest, version,
// rename and lock cases need no such layout and are plain tests. Error results are compared with
// the store's own text constants, so a reworded message needs no edit here.
class PackageStore : public ::testing::Test {
 protected:
  fs::path package() const { return temp.path() / "temu-extension-package"; }
  fs::path current() const { return package() / "current"; }
  fs::path previous() const { return package() / "previous"; }
  // Rewrites the same folder on each call, so naming `staged(v)` twice in one argument list gives
  // the same package whichever argument is evaluated first.
  fs::path staged(std::string_view version) const {
    const auto folder = package() / ".tmpAbC123";
    write_package(folder, version);
    return folder;
  }
  // Precondition: the folder holds a valid manifest, since the result is dereferenced without
  // looking for an error.
  static model::Manifest manifest_of(const fs::path& folder) { return *app::check_extension_manifest(folder); }
  std::string error_of_version() const { return app::current_package_version(package()).error(); }

  // gtest builds a new fixture object per test, so each test starts with an empty folder.
  TempFolder temp;
};

TEST(ExtensionManifest, TheKeyGivesTheManagedIdByTheBrowsersRule) {
  TempFolder temp;
  write_package(temp.path(), "1.2.3");
  const auto manifest = app::check_extension_manifest(temp.path());
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version, "1.2.3");
  EXPECT_EQ(manifest->permissions, std::vector<std::string>{"nativeMessaging"});
}

TEST(ExtensionManifest, EachFaultHasItsText) {
  struct Case {
    const char* label;
    std::optional<std::string> manifest;  // none: no manifest.json
    std::string_view text;
  };
  // "AR==": the unused bits of the last character are not zero.
  const std::string padded_key = std::string(managed_key.substr(0, managed_key.size() - 4)) + "AR==";
  // In "AR==", R is 17, or 010001 in binary: its first two bits complete the single byte and the
  // remaining 0001 should be zero in canonical form. The other extension's key is well formed,
  // which is why it has a text of its own.
  const std::vector<Case> cases = {
      {"no manifest", std::nullopt, app::manifest_missing_text},
      {"not JSON", "{", app::manifest_incomplete_text},
      {"no key", R"({"manifest_version":3,"version":"1.0"})", app::manifest_incomplete_text},
      {"version not text", R"({"manifest_version":3,"version":1,"key":"AAAA"})", app::manifest_incomplete_text},
      {"key with white space", manifest_text("1.0", std::string(managed_key) + "\n"), app::manifest_key_invalid_text},
      {"key not canonical", manifest_text("1.0", padded_key), app::manifest_key_invalid_text},
      {"key of another extension", manifest_text("1.0", other_key), app::manifest_other_extension_text},
      {"version 0.0", manifest_text("0.0"), app::manifest_version_invalid_text},
  };
  // A new folder per row keeps the row without a manifest from seeing one written by another row.
  for (const auto& c : cases) {
    TempFolder temp;
    if (c.manifest) write_file(temp.path() / "manifest.json", *c.manifest);
    const auto checked = app::check_extension_manifest(temp.path());
    ASSERT_FALSE(checked) << c.label;
    EXPECT_EQ(checked.error(), c.text) << c.label;
  }
}

TEST(ExtensionManifest, AtMostOneMebibyteIsRead) {
  TempFolder temp;
  std::string text = manifest_text("1.0");
  // Trailing spaces are legal JSON white space, so the padding changes the size but not the
  // meaning. The file one byte longer would still parse, which leaves the size limit as the reason
  // for its refusal.
  text.resize(app::manifest_size_limit, ' ');
  write_file(temp.path() / "manifest.json", text);
  EXPECT_TRUE(app::check_extension_manifest(temp.path())) << "exactly 1,048,576 bytes";
  write_file(temp.path() / "manifest.json", text + " ");
  EXPECT_EQ(app::check_extension_manifest(temp.path()).error(), app::manifest_too_large_text);
}

TEST(ExtensionVersion, OneToFourPlainNumbersNotAllZero) {
  // The upper bound of a part is the largest signed 32-bit value: 2147483647 passes and
  // 2147483648, in the list below, does not. "0.0.1" passes because one non-zero part is enough.
  for (const char* good : {"1", "1.0.3", "0.0.1", "1.0.0.0", "2147483647"})
    EXPECT_TRUE(app::valid_extension_version(good)) << good;
  // "1.0.0.0.0" has five parts, "01.2" a leading zero, and ".1", "1." and "1..2" an empty part.
  for (const char* bad : {"", "1..2", "01.2", "1.2.3.4.5", "1.0.0.0.0", "1.2-beta", "0.0", "0.0.0", "2147483648", ".1",
                          "1.", "+1"})
    EXPECT_EQ(app::valid_extension_version(bad).error(), app::manifest_version_invalid_text) << bad;
}

TEST_F(PackageStore, AFreshDataFolderHasNoVersionAndNothingIsCreated) {
  const auto info = app::current_package_version(package());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->directory, current());
  EXPECT_EQ(info->version, std::nullopt);
  EXPECT_FALSE(fs::exists(package()));
  // A missing version is written as null, not left out. Comparing the dumped text also fixes the
  // order of the two keys.
  EXPECT_EQ(app::serialize_extension_package_info(*info)->dump(),
            nlohmann::ordered_json({{"directory", current().string()}, {"version", nullptr}}).dump());
}

TEST_F(PackageStore, AnInvalidCurrentIsAnErrorNotAnAbsence) {
  write_file(current() / "manifest.json", manifest_text("1.0", other_key));
  EXPECT_EQ(error_of_version(), app::manifest_other_extension_text);
  // The staged package is valid, so the refusal comes from the `current` already in place, which
  // must not be set aside as `previous`.
  EXPECT_EQ(app::switch_extension_package(package(), staged("2.0"), manifest_of(staged("2.0"))).error(),
            app::manifest_other_extension_text);
  EXPECT_FALSE(fs::exists(previous()));
}

TEST_F(PackageStore, LinksAndFilesInPlaceOfTheFoldersAreRefusedAndNeverFollowed) {
  const auto elsewhere = temp.path() / "elsewhere";
  write_package(elsewhere, "1.0");
  fs::create_directories(package());
  // The link leads to a valid package: were it followed, the version would read as 1.0 and no
  // error would come back.
  fs::create_directory_symlink(elsewhere, current());
  EXPECT_EQ(error_of_version(), app::package_reparse_point_text);
  EXPECT_EQ(app::recover_extension_package(package()).error(), app::package_reparse_point_text);
  EXPECT_EQ(app::switch_extension_package(package(), staged("2.0"), manifest_of(staged("2.0"))).error(),
            app::package_reparse_point_text);
  EXPECT_TRUE(fs::exists(elsewhere / "manifest.json"));
  EXPECT_TRUE(fs::is_symlink(current()));

  // Removes the link itself, not the folder it points to, and so frees the name for a plain file.
  fs::remove(current());
  write_file(current(), "not a folder");
  EXPECT_EQ(error_of_version(), app::package_folder_not_folder_text);
}

// A bind mount of a folder of the same file system, undone on scope exit.
class BindMount {
 public:
  // Keeps errno instead of throwing, so that the test can tell a missing permission from another
  // failure.
  BindMount(const fs::path& source, const fs::path& target) : target_(target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0) {
      mounted_ = true;
    } else {
      error_ = errno;
    }
  }
  // MNT_DETACH takes the mount out of the tree at once even while something still uses it, so that
  // a later removal of the folder does not reach the source's files.
  ~BindMount() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same target a second time.
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  bool mounted() const { return mounted_; }
  int error() const { return error_; }

 private:
  fs::path target_;
  bool mounted_ = false;
  int error_ = 0;
};

// A bind mount within one file system keeps the same device number, so comparing device numbers
// alone does not reveal it.
TEST_F(PackageStore, AMountInsideThePreviousFolderIsRefusedAndKeepsItsFiles) {
  struct Case {
    const char* label;
    std::string below;  // where under `previous` the mount sits
  };
  const Case cases[] = {{"previous itself", ""}, {"a folder inside previous", "js"}};
  for (const auto& c : cases) {
    // The BindMount of the last round is already gone here, because it lives inside the loop body;
    // otherwise this removal would go through the mount.
    fs::remove_all(package());
    const auto elsewhere = temp.path() / "elsewhere";
    fs::remove_all(elsewhere);
    write_package(elsewhere, "0.9.0");
    write_file(elsewhere / "keep.txt", "keep me");
    write_package(current(), "1.0.0");
    write_package(previous(), "0.8.0");
    // Appending an empty path would add a trailing separator, so the first case takes `previous`
    // as it is.
    const auto target = c.below.empty() ? previous() : previous() / c.below;
    fs::create_directories(target);
    BindMount mount(elsewhere, target);
    // Just these two errors mean that the environment forbids mounting; another error fails the
    // assertion below.
    if (!mount.mounted() && (mount.error() == EPERM || mount.error() == EACCES))
      GTEST_SKIP() << "bind mounts are not permitted here: " << std::strerror(mount.error());
    ASSERT_TRUE(mount.mounted()) << c.label << ": " << std::strerror(mount.error());
    auto switched = app::switch_extension_package(package(), staged("2.0.0"), manifest_of(staged("2.0.0")));
    ASSERT_FALSE(switched) << c.label;
    EXPECT_EQ(switched.error(), app::package_reparse_point_text) << c.label;
    EXPECT_EQ(read_text(elsewhere / "keep.txt"), "keep me") << c.label;
    EXPECT_EQ(manifest_of(current()).version, "1.0.0") << c.label;
  }
}

TEST_F(PackageStore, RecoveryPutsAValidPreviousBackOnlyWhenCurrentIsGone) {
  write_file(previous() / "js.js", "x");
  EXPECT_EQ(app::recover_extension_package(package()).error(), app::manifest_missing_text);
  EXPECT_TRUE(fs::exists(previous() / "js.js")) << "nothing is moved";
  EXPECT_FALSE(fs::exists(current()));

  // The stray file stays, and adding a manifest is enough to make the folder valid for recovery.
  write_package(previous(), "1.3.0");
  ASSERT_TRUE(app::recover_extension_package(package()));
  EXPECT_EQ(app::current_package_version(package())->version, "1.3.0");
  EXPECT_FALSE(fs::exists(previous()));

  // With both folders present, recovery succeeds without moving anything: 1.3.0 stays current and
  // 1.2.0 stays in `previous`.
  write_package(previous(), "1.2.0");
  ASSERT_TRUE(app::recover_extension_package(package()));
  EXPECT_EQ(app::current_package_version(package())->version, "1.3.0") << "an existing current is never touched";
  EXPECT_TRUE(fs::exists(previous()));
}

TEST_F(PackageStore, EachSwitchKeepsTheOldPackageAsPrevious) {
  auto first = app::switch_extension_package(package(), staged("1.0.0"), manifest_of(staged("1.0.0")));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->directory, current());
  EXPECT_EQ(first->version, "1.0.0");
  EXPECT_FALSE(fs::exists(previous()));

  // After 1.1.0, `previous` holds 1.0.0; after 1.2.0 it holds 1.1.0, and 1.0.0 is gone.
  for (const char* version : {"1.1.0", "1.2.0"}) {
    auto next = app::switch_extension_package(package(), staged(version), manifest_of(staged(version)));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->version, version);
  }
  EXPECT_EQ(manifest_of(current()).version, "1.2.0");
  EXPECT_EQ(manifest_of(previous()).version, "1.1.0");
  // The staged folder's name is missing from the list, as the switch moves that folder instead of
  // copying it.
  EXPECT_EQ(names_in(package()), (std::vector<std::string>{"current", "previous"}));
}

TEST_F(PackageStore, AnUnrecognisedPreviousIsNeverDeleted) {
  write_package(current(), "1.0.0");
  write_file(previous() / "user-file.txt", "keep me");
  // Both the staged and the current package are valid; the `previous` without a manifest is what
  // stops the switch.
  EXPECT_EQ(app::switch_extension_package(package(), staged("2.0.0"), manifest_of(staged("2.0.0"))).error(),
            app::manifest_missing_text);
  EXPECT_TRUE(fs::exists(previous() / "user-file.txt"));
  EXPECT_EQ(manifest_of(current()).version, "1.0.0");
}

TEST_F(PackageStore, AFailedPromotionRestoresTheOldPackageAndLogsTheOsError) {
  std::vector<std::string> lines;
  std::mutex mutex;
  // The observer refers to locals of this test, so it has to be cleared before they go out of
  // scope. The lock allows for calls from another thread.
  zarn::cloud::set_log_observer([&](std::string_view, zarn::app::LogLevel, std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  // The manifest comes from a real staged folder while `gone` is not created, so the manifest is
  // valid and the move has no source.
  const auto manifest = manifest_of(staged("2.0.0"));
  const auto gone = package() / ".tmpGone00";

  // A first import: nothing to restore, no previous made.
  fs::create_directories(package());
  EXPECT_EQ(app::switch_extension_package(package(), gone, manifest).error(), app::switch_failed_text);
  EXPECT_FALSE(fs::exists(previous()));
  EXPECT_FALSE(fs::exists(current()));

  write_package(current(), "1.0.0");
  EXPECT_EQ(app::switch_extension_package(package(), gone, manifest).error(), app::switch_failed_text);
  EXPECT_EQ(manifest_of(current()).version, "1.0.0") << "restored";
  EXPECT_FALSE(fs::exists(previous()));
  zarn::cloud::set_log_observer({});
  // One line is expected for each of the two failed switches. The 2 is ENOENT, the error for the
  // missing source.
  if constexpr (shopdesk::build::test_seams) {
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "event=extension_package_switch_failed os_error=Some(2)");
  }
}

TEST(PackageRename, NeverReplacesAndGivesUpAtOnceOnAMissingSource) {
  TempFolder temp;
  write_file(temp.path() / "a" / "one", "1");
  // A plain POSIX rename of a folder replaces an empty target folder, so this needs a refusal of
  // its own.
  fs::create_directory(temp.path() / "b");
  const auto blocked = app::rename_with_retry(temp.path() / "a", temp.path() / "b");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(fs::exists(temp.path() / "a" / "one")) << "an empty target folder is not replaced";
  EXPECT_EQ(app::rename_with_retry(temp.path() / "missing", temp.path() / "c").error().kind,
            platform::IoKind::NotFound);
}

TEST(PackageLock, ASecondOperationIsRefusedAtOnce) {
  // The lock is taken without creating the data folder first.
  const auto package = app::extension_package_paths("/nonexistent-data");
  EXPECT_EQ(package.package_folder, fs::path("/nonexistent-data/temu-extension-package"));
  auto held = app::lock_extension_package(package);
  ASSERT_TRUE(held);
  EXPECT_EQ(app::lock_extension_package(package).error(), app::package_busy_text);
  held->unlock();
  EXPECT_TRUE(app::lock_extension_package(package));
}

}  // namespace
