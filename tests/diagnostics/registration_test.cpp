/*
 * Checks how the native host reads the registration file that lies beside its executable and names
 * the browser extension allowed to start it. The fixture builds a small folder tree with the
 * executable and a second copy elsewhere. The table tests then write one registration after
 * another to the same place and compare the result of the check: an accepted origin, or an error
 * with its kind and in some cases its message. No file at all is a third outcome, separate from
 * both.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "desktop_core/json.hpp"
#include "native_host/registration.hpp"
#include "platform/path_text.hpp"
#include "temp_state.hpp"

namespace {

namespace fs = std::filesystem;
using platform::IoKind;

// An extension id has 32 letters from a to p. The refused origins below each break one part of
// this form.
constexpr std::string_view origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
#ifdef _WIN32
constexpr std::string_view exe_name = "zarn-temu-native-host.exe";
#else
constexpr std::string_view exe_name = "zarn-temu-native-host";
#endif

std::string manifest(std::string_view path, std::string_view extra = "", std::string_view origins = "",
                     std::string_view name = "com.zarn.shopdesk", std::string_view type = "stdio") {
  // The list goes in as raw JSON text, so a case can pass a broken or oversized one. Leaving it
  // empty gives the one valid origin.
  const std::string list = origins.empty() ? fmt::format("[\"{}\"]", origin) : std::string(origins);
  // Escaped: a Windows path is full of backslashes.
  const std::string path_json = desktop_core::json::Value(std::string(path)).dump();
  // Doubled braces come out as single ones. The extra text lands after the last value and before
  // the closing brace, so it has to bring its own leading comma.
  return fmt::format(R"({{"name":"{}","path":{},"type":"{}","allowed_origins":{}{}}})", name, path_json, type, list,
                     extra);
}

struct RegistrationCase {
  std::string what;
  std::string content;
  std::optional<IoKind> kind;  // nothing: accepted
  // An empty message means that the kind alone is compared.
  std::string message = {};    // checked when given
};

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    fs::create_directories(root() / "other");
    // The content does not matter, since the file is only looked up and never run. It has to exist
    // because an absolute path in a registration is resolved on disk.
    std::ofstream(exe()) << "host";
    // Same file name in another folder, so a check that compared names alone would wrongly accept
    // it.
    std::ofstream(root() / "other" / exe_name) << "another copy";
#ifndef _WIN32
    fs::create_directory_symlink(bin(), root() / "linked-bin");
#endif
  }
  fs::path root() const { return home_.root(); }
  fs::path bin() const { return root() / "bin"; }
  fs::path exe() const { return bin() / exe_name; }
  void write_registration(const std::string& content) const {
    // Each call replaces the earlier content, so cases in a table do not affect each other.
    std::ofstream(bin() / registration_file(), std::ios::binary) << content;
  }
  static std::string registration_file() { return std::string(native_host::registration_file_name); }

  void expect_results(const std::vector<RegistrationCase>& cases, const fs::path& executable) const {
    for (const RegistrationCase& c : cases) {
      SCOPED_TRACE(c.what);
      write_registration(c.content);
      // Only the executable's path is handed over, and the registration is found from its folder.
      auto checked = native_host::check_registration(executable);
      if (!c.kind) {
        // A failed assertion leaves this helper at once, so the remaining cases of the table are
        // not run.
        ASSERT_TRUE(checked.has_value()) << checked.error().debug();
        EXPECT_EQ(*checked, std::optional<std::string>(origin));
        continue;
      }
      ASSERT_FALSE(checked.has_value());
      // Compared by name so that a failure prints readable text instead of a number.
      EXPECT_EQ(platform::io_kind_name(checked.error().kind), platform::io_kind_name(*c.kind));
      if (!c.message.empty()) {
        EXPECT_EQ(checked.error().message, c.message);
      }
    }
  }

  test_support::TempHome home_;
};

TEST_F(RegistrationTest, NoFileMeansNoRegistration) {
  auto checked = native_host::check_registration(exe());
  ASSERT_TRUE(checked.has_value());
  // A missing file is a success with an empty value, which callers must tell apart from an error.
  EXPECT_EQ(*checked, std::nullopt);
}

TEST_F(RegistrationTest, AFolderOfThatNameIsAnError) {
  // Something does exist under the name, so this must not pass for a missing registration.
  fs::create_directory(bin() / registration_file());
  auto checked = native_host::check_registration(exe());
  ASSERT_FALSE(checked);
#ifdef _WIN32
  // Windows refuses to open a folder as a file.
  EXPECT_EQ(platform::io_kind_name(checked.error().kind), platform::io_kind_name(IoKind::PermissionDenied));
#else
  EXPECT_EQ(checked.error().kind, IoKind::IsADirectory);
#endif
}

TEST_F(RegistrationTest, EachFileIsAcceptedOrRefusedWithItsOwnKind) {
  const std::string absolute = platform::path_to_utf8(exe());
#ifndef _WIN32
  const std::string via_link = platform::path_to_utf8(root() / "linked-bin" / exe_name);
#endif
  const std::string other_copy = platform::path_to_utf8(root() / "other" / exe_name);
  const std::string missing = platform::path_to_utf8(root() / "missing" / exe_name);
  const std::string registration_text(native_host::invalid_registration_text);
  const std::string path_text(native_host::invalid_registration_path_text);
  const std::string good_origin = fmt::format("[\"{}\"]", origin);

  // Text that ends too early gives UnexpectedEof, and text that is complete but wrong gives
  // InvalidData. A relative path must be exactly the executable's own name, while an absolute one
  // may take another route, such as a link, if it leads to the same file. The case with a bad path
  // and a bad origin expects the path message, which fixes the order of the checks. The origin
  // without a slash has one letter more instead, so its length is the same as that of a valid one.
  const std::vector<RegistrationCase> cases = {
      {"relative own name", manifest(exe_name), std::nullopt},
      {"extra description key", manifest(exe_name, R"(,"description":"ShopDesk")"), std::nullopt},
      {"surrounding white space", " \r\n\t" + manifest(exe_name) + "\n ", std::nullopt},
      {"absolute path", manifest(absolute), std::nullopt},
#ifndef _WIN32
      {"absolute path through a link", manifest(via_link), std::nullopt},
#endif
      {"empty file", "", IoKind::UnexpectedEof},
      {"white space only", "  \n", IoKind::UnexpectedEof},
      {"truncated", R"({"name":"com.zarn.shopdesk","pa)", IoKind::UnexpectedEof},
      {"byte-order mark", "\xEF\xBB\xBF" + manifest(exe_name), IoKind::InvalidData},
      {"text after the value", manifest(exe_name) + " x", IoKind::InvalidData},
      {"not an object", "[1,2,3,4]", IoKind::InvalidData},
      {"two origins", manifest(exe_name, "", fmt::format(R"(["{}","{}"])", origin, origin)), IoKind::InvalidData},
      {"no origin", manifest(exe_name, "", "[]"), IoKind::InvalidData},
      {"origin not a string", manifest(exe_name, "", "[5]"), IoKind::InvalidData},
      {"name twice", manifest(exe_name, R"(,"name":"com.zarn.shopdesk")"), IoKind::InvalidData},
      {"missing type",
       fmt::format(R"({{"name":"a","path":"{}","allowed_origins":{}}})", exe_name, good_origin), IoKind::InvalidData},
      {"type not a string",
       fmt::format(R"({{"name":"a","path":"{}","type":1,"allowed_origins":{}}})", exe_name, good_origin),
       IoKind::InvalidData},
      {"current-folder component", manifest(fmt::format("./{}", exe_name)), IoKind::InvalidData, path_text},
      {"sub-folder", manifest(fmt::format("bin/{}", exe_name)), IoKind::InvalidData, path_text},
      {"other letter case", manifest(fmt::format("Z{}", exe_name.substr(1))), IoKind::InvalidData, path_text},
      {"path checked before origin", manifest("./x", "", R"(["chrome-extension://q/"])"), IoKind::InvalidData,
       path_text},
      {"type in upper case", manifest(exe_name, "", "", "com.zarn.shopdesk", "STDIO"), IoKind::InvalidData,
       registration_text},
      {"origin with q", manifest(exe_name, "", R"(["chrome-extension://qbcdefghijklmnopabcdefghijklmnop/"])"),
       IoKind::InvalidData, registration_text},
      {"origin in upper case", manifest(exe_name, "", R"(["chrome-extension://Abcdefghijklmnopabcdefghijklmnop/"])"),
       IoKind::InvalidData, registration_text},
      {"origin without final slash",
       manifest(exe_name, "", R"(["chrome-extension://abcdefghijklmnopabcdefghijklmnopa"])"), IoKind::InvalidData,
       registration_text},
      {"name with doubled dot", manifest(exe_name, "", "", "com..zarn"), IoKind::InvalidData, registration_text},
      {"name with leading dot", manifest(exe_name, "", "", ".com.zarn"), IoKind::InvalidData, registration_text},
      {"name in upper case", manifest(exe_name, "", "", "com.Zarn"), IoKind::InvalidData, registration_text},
      {"another copy of the host", manifest(other_copy), IoKind::InvalidData, registration_text},
      {"absolute path to a missing file", manifest(missing), IoKind::NotFound},
  };
  expect_results(cases, exe());
}

#ifdef _WIN32
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    // Changes the letters a to z alone. Bytes of other UTF-8 characters stay as they are, so the
    // path remains valid text.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Windows paths: a drive or network prefix with a root is absolute, and the
// file system ignores letter case, so both sides are compared as it stores
// them.
TEST_F(RegistrationTest, WindowsPathForms) {
  const std::string absolute = platform::path_to_utf8(exe());  // C:\...\bin\zarn-temu-native-host.exe
  // The cases below cut the path at fixed positions, so it has to start with a drive letter, a
  // colon and a backslash.
  ASSERT_TRUE(absolute.size() > 3 && absolute[1] == ':' && absolute[2] == '\\') << absolute;
  std::string forward_slashes = absolute;
  std::replace(forward_slashes.begin(), forward_slashes.end(), '\\', '/');
  std::string lower_drive = absolute;
  // Expects the drive letter in upper case, as in C, which becomes c.
  lower_drive[0] = static_cast<char>(lower_drive[0] - 'A' + 'a');
  const std::string other_copy = platform::path_to_utf8(root() / "other" / exe_name);
  const std::string registration_text(native_host::invalid_registration_text);
  const std::string path_text(native_host::invalid_registration_path_text);

  // Dropping two characters leaves a path that starts at a root but names no drive. Keeping just
  // those two puts the file name straight after the colon, which Windows takes as relative to that
  // drive's current folder. Both are refused with the path message. The file's own name in
  // capitals is refused too, because a relative name is compared letter by letter, while an
  // absolute path in capitals is accepted.
  const std::vector<RegistrationCase> cases = {
      {"drive path with forward slashes", manifest(forward_slashes), std::nullopt},
      {"drive path in capitals", manifest(ascii_upper(absolute)), std::nullopt},
      {"drive letter in lower case", manifest(lower_drive), std::nullopt},
      {"verbatim prefix", manifest("\\\\?\\" + absolute), std::nullopt},
      {"another copy in capitals", manifest(ascii_upper(other_copy)), IoKind::InvalidData, registration_text},
      {"root without a drive", manifest(absolute.substr(2)), IoKind::InvalidData, path_text},
      {"drive without a root", manifest(absolute.substr(0, 2) + std::string(exe_name)), IoKind::InvalidData,
       path_text},
      {"current folder with a backslash", manifest(".\\" + std::string(exe_name)), IoKind::InvalidData, path_text},
      {"own name in capitals", manifest(ascii_upper(std::string(exe_name))), IoKind::InvalidData, path_text},
      {"network share that is not there", manifest("\\\\no-such-server\\share\\" + std::string(exe_name)),
       IoKind::NotFound},
  };
  expect_results(cases, exe());

  // The executable's path as handed in may differ in letter case too.
  expect_results({{"executable path in capitals", manifest(absolute), std::nullopt},
                  {"own name beside it, relative", manifest(exe_name), IoKind::InvalidData, path_text}},
                 fs::path(platform::path_from_utf8(ascii_upper(absolute))));
}
#endif

}  // namespace
