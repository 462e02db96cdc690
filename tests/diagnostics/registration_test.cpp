#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "native_host/registration.hpp"
#include "temp_state.hpp"

namespace {

namespace fs = std::filesystem;
using platform::IoKind;

constexpr std::string_view origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
constexpr std::string_view exe_name = "zarn-temu-native-host";

std::string manifest(std::string_view path, std::string_view extra = "", std::string_view origins = "",
                     std::string_view name = "com.zarn.shopdesk", std::string_view type = "stdio") {
  const std::string list = origins.empty() ? fmt::format("[\"{}\"]", origin) : std::string(origins);
  return fmt::format(R"({{"name":"{}","path":"{}","type":"{}","allowed_origins":{}{}}})", name, path, type, list,
                     extra);
}

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    fs::create_directories(root() / "other");
    std::ofstream(exe()) << "host";
    std::ofstream(root() / "other" / exe_name) << "another copy";
    fs::create_directory_symlink(bin(), root() / "linked-bin");
  }
  fs::path root() const { return home_.root(); }
  fs::path bin() const { return root() / "bin"; }
  fs::path exe() const { return bin() / exe_name; }
  void write_registration(const std::string& content) const {
    std::ofstream(bin() / registration_file(), std::ios::binary) << content;
  }
  static std::string registration_file() { return std::string(native_host::registration_file_name); }

  test_support::TempHome home_;
};

TEST_F(RegistrationTest, NoFileMeansNoRegistration) {
  auto checked = native_host::check_registration(exe());
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(*checked, std::nullopt);
}

TEST_F(RegistrationTest, AFolderOfThatNameIsAnError) {
  fs::create_directory(bin() / registration_file());
  auto checked = native_host::check_registration(exe());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, IoKind::IsADirectory);
}

TEST_F(RegistrationTest, EachFileIsAcceptedOrRefusedWithItsOwnKind) {
  const std::string absolute = exe().string();
  const std::string via_link = (root() / "linked-bin" / exe_name).string();
  const std::string other_copy = (root() / "other" / exe_name).string();
  const std::string missing = (root() / "missing" / exe_name).string();
  const std::string registration_text(native_host::invalid_registration_text);
  const std::string path_text(native_host::invalid_registration_path_text);
  const std::string good_origin = fmt::format("[\"{}\"]", origin);

  struct Case {
    std::string what;
    std::string content;
    std::optional<IoKind> kind;  // nothing: accepted
    std::string message = {};    // checked when given
  };
  const std::vector<Case> cases = {
      {"relative own name", manifest(exe_name), std::nullopt},
      {"extra description key", manifest(exe_name, R"(,"description":"ShopDesk")"), std::nullopt},
      {"surrounding white space", " \r\n\t" + manifest(exe_name) + "\n ", std::nullopt},
      {"absolute path", manifest(absolute), std::nullopt},
      {"absolute path through a link", manifest(via_link), std::nullopt},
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
      {"current-folder component", manifest("./" + std::string(exe_name)), IoKind::InvalidData, path_text},
      {"sub-folder", manifest("bin/" + std::string(exe_name)), IoKind::InvalidData, path_text},
      {"other letter case", manifest("Zarn-temu-native-host"), IoKind::InvalidData, path_text},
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_registration(c.content);
    auto checked = native_host::check_registration(exe());
    if (!c.kind) {
      ASSERT_TRUE(checked.has_value()) << checked.error().debug();
      EXPECT_EQ(*checked, std::optional<std::string>(origin));
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(platform::io_kind_name(checked.error().kind), platform::io_kind_name(*c.kind));
    if (!c.message.empty()) {
      EXPECT_EQ(checked.error().message, c.message);
    }
  }
}

}  // namespace
