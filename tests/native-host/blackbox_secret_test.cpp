// Secret protection as the desktop program uses it: round trips, blobs that
// must not read, and no plaintext left on disk.
#include <fmt/core.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "blackbox_fixture.hpp"

namespace blackbox {
namespace {

// One text for every blob that cannot be decrypted, whether it is damaged, cut or made with
// another key.
const std::string cannot_read = "Windows 无法读取设备凭据，请重新授权。";

// Returns the blob as hex digits, ready for "unprotect". Anything but a JSON string throws, so an
// error object is never mistaken for a blob.
std::string protect(const UserFolders& folders, const std::string& text) {
  auto out = run_driver(folders, {"protect", text});
  if (!out.value.is_string()) throw std::runtime_error("protect: " + out.line);
  return out.value.get<std::string>();
}

std::string hex_of(std::string_view bytes) {
  std::string hex;
  // Without the cast, a byte such as 0xff could be a negative char and print as "-1" instead of
  // "ff".
  for (char byte : bytes) hex += fmt::format("{:02x}", static_cast<unsigned char>(byte));
  return hex;
}

// Whether any file below the folder holds the bytes.
bool found_below(const fs::path& folder, const std::string& needle) {
  // The directory iterator would throw on a missing folder; here it counts as not found.
  if (!fs::exists(folder)) return false;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    // Reads the whole file at once, so a match cannot be missed by falling across two reads.
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (content.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool holds_files(const fs::path& folder) {
  // The folder must exist, or the iterator throws. Empty subfolders do not count as files.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) return true;
  }
  return false;
}

struct Secret {
  std::string name;
  std::string text;
};

class SecretRoundTrip : public HostTest, public ::testing::WithParamInterface<Secret> {};

TEST_P(SecretRoundTrip, GivesTheTextBackAndNeverStoresItInClear) {
  const auto& text = GetParam().text;
  // found_below() is false for a missing folder, so the database is opened first to give the
  // search below something to look through.
  ASSERT_TRUE(driver({"open-db"}).value.is_string());
  auto blob = protect(user, text);
  auto again = protect(user, text);
  EXPECT_NE(blob, again) << "each protection draws a fresh nonce";
  for (const auto& hex : {blob, again}) {
    auto out = driver({"unprotect", hex});
    EXPECT_EQ(out.value, text) << out.line;
    EXPECT_EQ(out.exit, 0);
  }
  // An empty string is found in every file and blob, so these checks would fail for the Empty
  // case.
  if (!text.empty()) {
    // The blob is hex, so the text is searched for in the same form: "hunter2" would show as
    // 68756e74657232.
    EXPECT_EQ(blob.find(hex_of(text)), std::string::npos) << "the blob carries the plaintext";
    EXPECT_FALSE(found_below(user.data_dir(), text));
    EXPECT_FALSE(found_below(user.config_home(), text));
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, SecretRoundTrip,
                         ::testing::Values(Secret{"Ascii", "hunter2-device-token"}, Secret{"Empty", ""},
                                           Secret{"ChineseAndQuotes", "店铺密码 \"q\\ 1\""},
                                           Secret{"Long", std::string(5000, 'k') + "-end"}),
                         ByName());

// Flips one bit of the byte at the position (negative: from the end).
std::string flip_byte(std::string hex, std::ptrdiff_t position) {
  // Two digits make a byte. For 20 digits, position -1 becomes byte 10 - 1 = 9, and its digits
  // start at index 18.
  auto index = 2 * static_cast<std::size_t>(position >= 0 ? position : static_cast<std::ptrdiff_t>(hex.size() / 2) + position);
  // XOR with 1 always changes the value and keeps it within two digits, as a0 becomes a1, so the
  // blob's length stays the same.
  auto value = std::stoi(hex.substr(index, 2), nullptr, 16) ^ 0x01;
  hex.replace(index, 2, fmt::format("{:02x}", value));
  return hex;
}

// The blob is made by a function because the user's folders do not exist yet when the parameters
// are set up.
struct BadBlob {
  std::string name;
  // Makes the blob; it may use another user's folders.
  std::function<std::string(const UserFolders& self, const UserFolders& other)> make;
  // Differs for PlaintextNotUtf8 alone: that blob is intact and decrypts, and only the resulting
  // bytes are rejected.
  std::string error;
};

class UnreadableBlob : public HostTest, public ::testing::WithParamInterface<BadBlob> {};

TEST_P(UnreadableBlob, GivesTheErrorText) {
  UserFolders other;
  auto blob = GetParam().make(user, other);
  auto out = driver({"unprotect", blob});
  EXPECT_EQ(out.error(), GetParam().error) << out.line;
  EXPECT_EQ(out.exit, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Blobs, UnreadableBlob,
    ::testing::Values(
        BadBlob{"Random",
                [](const UserFolders& self, const UserFolders&) {
                  // The blob is dropped; the call is made for the key, so that the failure comes
                  // from the random bytes and not from a missing key.
                  protect(self, "so that this user has a key");
                  // The fixed seed gives the same 64 bytes on every run.
                  std::mt19937 random(7);
                  std::string bytes;
                  for (int i = 0; i < 64; ++i) bytes.push_back(static_cast<char>(random() & 0xff));
                  return hex_of(bytes);
                },
                cannot_read},
        BadBlob{"Empty", [](const UserFolders&, const UserFolders&) { return std::string(); }, cannot_read},
        BadBlob{"LastByteCut",
                [](const UserFolders& self, const UserFolders&) {
                  auto blob = protect(self, "secret");
                  // Takes off two digits, one whole byte, so what remains is still well-formed
                  // hex.
                  return blob.substr(0, blob.size() - 2);
                },
                cannot_read},
        BadBlob{"OnlyTheFirstBytes",
                [](const UserFolders& self, const UserFolders&) { return protect(self, "secret").substr(0, 16); },
                cannot_read},
        BadBlob{"FirstByteChanged",
                [](const UserFolders& self, const UserFolders&) { return flip_byte(protect(self, "secret"), 0); },
                cannot_read},
        BadBlob{"MiddleByteChanged",
                [](const UserFolders& self, const UserFolders&) {
                  auto blob = protect(self, "a secret long enough to have a middle");
                  // A quarter of the digits is half of the bytes: 200 digits are 100 bytes, and
                  // byte 50 is changed.
                  return flip_byte(blob, static_cast<std::ptrdiff_t>(blob.size() / 4));
                },
                cannot_read},
        BadBlob{"LastByteChanged",
                [](const UserFolders& self, const UserFolders&) { return flip_byte(protect(self, "secret"), -1); },
                cannot_read},
        BadBlob{"OtherUsersKey",
                [](const UserFolders& self, const UserFolders& other) {
                  // With a key of its own, this user fails because the key is the wrong one, not
                  // because there is none.
                  protect(self, "so that this user has a key");
                  return protect(other, "secret");
                },
                cannot_read},
        BadBlob{"PlaintextNotUtf8",
                [](const UserFolders& self, const UserFolders&) { return protect(self, "\xff\xfe"); },
                "设备凭据格式无效。"}),
    ByName());

// Unlike in the OtherUsersKey case, this user has protected nothing, so any file below
// config_home() would come from the failed read itself. The other user's key stays in that user's
// own folders.
TEST_F(HostTest, ReadingAForeignBlobCreatesNoKey) {
  UserFolders other;
  auto out = driver({"unprotect", protect(other, "secret")});
  EXPECT_EQ(out.error(), cannot_read) << out.line;
  EXPECT_FALSE(holds_files(user.config_home()));
}

}  // namespace
}  // namespace blackbox
