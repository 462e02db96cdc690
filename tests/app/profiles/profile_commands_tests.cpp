// The three browser profile commands through the real router over
// HeadlessShell, signed in by placing a login in the program's state.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <iterator>

#include "cloud/cloud.hpp"
#include "desktop_core/plugin_port.hpp"
#include "desktop_core/secret.hpp"
#include "profiles/browser_profiles.hpp"
#include "shell_fixture.hpp"

namespace {

using zarn::testing::error_text;
using Ordered = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::string_view sign_in_first = "请先登录Valtmoren跨境工具箱。";

class ProfileCommands : public zarn::testing::ShellTest {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    // An unset PATH is kept apart from an empty one. The text is copied because the pointer from
    // getenv may go stale once PATH is set below.
    saved_path = path ? std::optional<std::string>(path) : std::nullopt;
    // Discovery sees exactly one Chromium command.
    const auto bin = home_.root() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "chromium") << "#!/bin/sh\n";
    fs::permissions(bin / "chromium", fs::perms::owner_all);
    // PATH is replaced whole and before start(), so browsers installed on the test machine stay
    // out of the search. The listing then reports chrome as true and the other four as false.
    test_support::set_env("PATH", bin.string());
    start();
    ASSERT_TRUE(app_->setup()) << app_->setup().error();
  }
  void TearDown() override {
    app_.reset();
    test_support::set_env("PATH", saved_path);
  }

  const zarn::cloud::Cloud& cloud() { return *app_->app().state<zarn::cloud::Cloud>(); }
  const zarn::app::BrowserProfiles& profiles() { return *app_->app().state<zarn::app::BrowserProfiles>(); }

  // The login is written straight into the state the commands read, so no server is asked. A
  // second call replaces the first login, which is how a test switches accounts. An ASSERT in here
  // ends only this helper, not the test that called it.
  void sign_in(std::string account_id) {
    auto now = zarn::cloud::unix_now();
    ASSERT_TRUE(now.has_value());
    zarn::cloud::LoginSession login;
    login.account_id = std::move(account_id);
    login.account_label = "*******5678";
    login.base_url = "https://multistore.example/api/multistore_api";
    login.token = "tok";
    login.check_deadline = *now + 600;
    **cloud().login_state->lock() = std::move(login);
  }
  void sign_out() { **cloud().login_state->lock() = std::nullopt; }

  zarn::shell::HttpReply command(std::string_view name, const Ordered& args = Ordered::object()) {
    return app_->command("main", name, args.dump());
  }
  zarn::shell::HttpReply save(const Ordered& input) { return command("save_browser_profile", {{"input", input}}); }
  // A function that returns a value cannot use the ASSERT macros, so a bad status is recorded by
  // EXPECT and parsing goes on. The ordered type keeps the keys as the reply has them, which lets
  // callers compare dump() as exact text.
  Ordered listing() {
    auto reply = command("browser_management");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Ordered::parse(reply.body);
  }

  std::string database_bytes() {
    std::ifstream in(profiles().database_path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // This reads the column past the store, over its own read-only connection, so the test sees the
  // bytes as stored. An id with no row gives an empty vector.
  std::vector<std::uint8_t> password_blob(std::int64_t id) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(profiles().database_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT password_blob FROM browser_profile WHERE id=?1", -1, &select, nullptr);
    sqlite3_bind_int64(select, 1, id);
    std::vector<std::uint8_t> blob;
    if (sqlite3_step(select) == SQLITE_ROW) {
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(select, 0));
      // The pointer from sqlite3_column_blob is valid only while the statement stays on this row,
      // so the bytes are copied before finalize.
      blob.assign(bytes, bytes + sqlite3_column_bytes(select, 0));
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    return blob;
  }

  std::optional<std::string> saved_path;
};

TEST_F(ProfileCommands, SavedProfileIsListedFirstWithItsLabelAndNoSecretInClear) {
  sign_in("42");
  EXPECT_EQ(listing().dump(),
            R"({"profiles":[],"chrome":true,"edge":false,"browser360":false,"ziniao":false,"zhanfu":false})");

  // This row is saved before the chrome one so that the order shows: the later save gets the
  // higher id and must come first in the listing.
  auto first = save({{"id", nullptr}, {"browser", "edge"}, {"account", "ops@shop.example"}, {"password", "pw2"}});
  ASSERT_EQ(first.status, 200) << first.body;
  auto reply = save({{"id", nullptr}, {"browser", "chrome"}, {"account", " 13812345678 "}, {"password", "pw"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto id = Ordered::parse(reply.body);
  ASSERT_TRUE(id.is_number_integer()) << reply.body;
  EXPECT_GT(id.get<std::int64_t>(), Ordered::parse(first.body).get<std::int64_t>());

  const auto view = listing();
  ASSERT_EQ(view["profiles"].size(), 2u);
  const auto& listed = view["profiles"][0];
  // The identity is not known beforehand, so the expected object below borrows it from the reply.
  // Its length is checked apart: 32 hex digits and 4 hyphens make 36.
  const auto profile_id = listed.value("profileId", "");
  EXPECT_EQ(profile_id.size(), 36u);
  EXPECT_EQ(listed.dump(), Ordered({{"id", id},
                                    {"browser", "chrome"},
                                    {"accountLabel", "*******5678"},
                                    {"profileId", profile_id},
                                    {"officialPlugin", "missing"},
                                    {"officialPort", false}})
                               .dump());
  EXPECT_EQ(view["profiles"][1]["accountLabel"], "o***@***");

  EXPECT_EQ(database_bytes().find("13812345678"), std::string::npos);
  const auto blob = password_blob(id.get<std::int64_t>());
  EXPECT_NE(std::string(blob.begin(), blob.end()), "pw");
  EXPECT_EQ(desktop_core::unprotect_with_dpapi(blob).value_or(""), "pw");

  // A single live plug-in port of the profile shows in the listing.
  ASSERT_TRUE(desktop_core::register_plugin_port(data_dir() / "state.sqlite3", "conn-1", profile_id));
  // The flag turns true with no new save, because the port registered under this profileId in the
  // state database is looked up when the listing is built.
  EXPECT_EQ(listing()["profiles"][0]["officialPort"], true);
}

TEST_F(ProfileCommands, SaveErrorsAndEditsAnswerThroughTheCommand) {
  sign_in("42");
  // With no "id" member the input counts as a new profile. Six digits are one too few for a phone
  // number, the second password is one byte over 1024, and the third is empty; the listing
  // afterwards shows that none of them left a row.
  EXPECT_EQ(error_text(save({{"browser", "chrome"}, {"account", "123456"}, {"password", "pw"}})),
            "请填写有效的手机号或子账号邮箱。");
  EXPECT_EQ(error_text(save({{"browser", "chrome"}, {"account", "13812345678"}, {"password", std::string(1025, 'x')}})),
            "密码过长。");
  EXPECT_EQ(error_text(save({{"browser", "chrome"}, {"account", "13812345678"}, {"password", ""}})),
            "请填写此 Temu 账号对应的密码。");
  EXPECT_EQ(listing()["profiles"].size(), 0u);

  auto id = Ordered::parse(save({{"browser", "chrome"}, {"account", "13812345678"}, {"password", "pw"}}).body);
  const auto before = listing()["profiles"][0];
  // For an existing id, a blank account and password leave the stored ones in place. Only the
  // browser changes here, and that alone brings a new profileId.
  auto edited = save({{"id", id}, {"browser", "edge"}, {"account", ""}, {"password", ""}});
  EXPECT_EQ(edited.body, id.dump());
  const auto after = listing()["profiles"][0];
  EXPECT_EQ(after["browser"], "edge");
  EXPECT_NE(after["profileId"], before["profileId"]);
  EXPECT_EQ(error_text(save({{"id", id.get<std::int64_t>() + 5}, {"browser", "edge"}, {"account", ""}, {"password", ""}})),
            "当前工具箱账号下没有这项浏览器配置。");
}

TEST_F(ProfileCommands, ProfilesBelongToTheAccountThatSavedThem) {
  sign_in("42");
  auto id = Ordered::parse(save({{"browser", "chrome"}, {"account", "13812345678"}, {"password", "pw"}}).body);
  // The database is the same and only the login differs, so the row is hidden by its owner. The
  // delete below answers with the same text as an id that does not exist.
  sign_in("77");
  EXPECT_EQ(listing()["profiles"].size(), 0u);
  EXPECT_EQ(error_text(command("delete_browser_profile", {{"id", id}})), "当前工具箱账号下没有这项浏览器配置。");
  sign_in("42");
  EXPECT_EQ(listing()["profiles"].size(), 1u) << "the row stays";
  EXPECT_EQ(command("delete_browser_profile", {{"id", id}}).body, "null");
  EXPECT_EQ(listing()["profiles"].size(), 0u);
}

TEST_F(ProfileCommands, SignedOutBusyAndBadArgumentsTouchNothing) {
  const Ordered input = {{"browser", "chrome"}, {"account", "13812345678"}, {"password", "pw"}};
  for (const auto& [name, args] : std::vector<std::pair<std::string, Ordered>>{
           {"browser_management", Ordered::object()},
           {"save_browser_profile", {{"input", input}}},
           {"delete_browser_profile", {{"id", 1}}}})
    EXPECT_EQ(error_text(command(name, args)), sign_in_first) << name;

  // Decoding comes before the owner: a bad argument is answered as such.
  for (const auto& [name, args] : std::vector<std::pair<std::string, Ordered>>{
           {"save_browser_profile", {{"input", {{"browser", "firefox"}, {"account", "1"}, {"password", ""}}}}},
           {"save_browser_profile", {{"input", {{"browser", "chrome"}, {"account", "1"}}}}},
           {"save_browser_profile", {{"input", {{"id", "1"}, {"browser", "chrome"}, {"account", "1"}, {"password", ""}}}}},
           {"delete_browser_profile", {{"id", "1"}}},
           {"delete_browser_profile", Ordered::object()}}) {
    // Each of the five fails to decode for one reason: an unknown browser, no password member, a
    // text id in a save, a text id in a delete, and no id at all.
    const auto reply = command(name, args);
    EXPECT_NE(reply.status, 200) << name << " " << args.dump();
    EXPECT_NE(error_text(reply), sign_in_first) << name << " " << args.dump();
  }

  sign_in("42");
  // The test itself holds the gate's slot, so the commands must answer busy instead of waiting for
  // it. The login above keeps the sign-in text out of this check.
  auto slot = zarn::app::try_take_slot(profiles().gate);
  ASSERT_TRUE(slot);
  EXPECT_EQ(error_text(save(input)), "操作繁忙，请稍后重试。");
  EXPECT_EQ(error_text(command("browser_management")), "操作繁忙，请稍后重试。");
  // The listing needs the slot too, as the line above shows, so it must be given back before the
  // rows can be counted.
  slot->release();
  EXPECT_EQ(listing()["profiles"].size(), 0u) << "the busy save wrote nothing";
}

}  // namespace
