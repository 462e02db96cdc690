/*
 * Pins the JSON forms of the account records: which texts are read, the exact error for refused
 * ones, and the exact bytes written. `read_saved_login` takes raw text and so also meets parse
 * failures, while the action and release page readers take a value that `parse` has already built.
 * Writing goes through `to_json` and `json::write`, except for the saved login, which has its own
 * text writer. Comparing whole strings makes any change of key name, key order or error wording
 * fail here.
 */
#include "model/account_records.hpp"

#include <string>

#include "support.hpp"

namespace {

namespace json = desktop_core::json;
using model_test::error_of;
using model_test::parse;

constexpr std::string_view login_object =
    R"({"environment":"production","account_id":"42","account_label":"店主","token":"tok"})";

TEST(SavedLoginRead, ObjectAndArrayTexts) {
  const model::SavedLogin expected{"production", "42", "店主", "tok"};
  // An array carries the fields by position, in the order environment, account_id, account_label,
  // token; an object may give them in any order.
  const std::string texts[] = {
      std::string(login_object),
      std::string(login_object) + "\n",
      std::string(login_object) + " \t\r\n",
      R"(["production","42","店主","tok"])",
      // Keys the record does not have are skipped, and may repeat.
      R"({"x":1,"x":2,"token":"tok","account_label":"店主","account_id":"42","environment":"production"})",
  };
  for (const auto& text : texts) {
    auto read = model::read_saved_login(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error();
    EXPECT_EQ(*read, expected) << text;
  }
}

TEST(SavedLoginRead, Refusals) {
  // The first problem met in the text decides the error. An unknown `accountId` is skipped, so the
  // complaint is the missing `account_id`, and `token` given as 5 fails on its type before the
  // second `token` is reached.
  const model_test::ReadCase cases[] = {
      {R"(["production","42","店主"])", "invalid length 3, expected struct SavedLogin with 4 elements"},
      {R"(["production","42","店主","tok","x"])", "invalid length 5, expected struct SavedLogin with 4 elements"},
      {R"({"environment":"production","accountId":"42","account_label":"店主","token":"tok"})",
       "missing field `account_id`"},
      {R"({"environment":"production","account_id":"42","account_id":"43","account_label":"店主","token":"tok"})",
       "duplicate field `account_id`"},
      {R"({"token":5,"token":"tok","environment":"production","account_id":"42","account_label":"店主"})",
       "invalid type: integer `5`, expected a string"},
      {R"("production")", R"(invalid type: string "production", expected struct SavedLogin)"},
      {R"({"environment":null,"account_id":"42","account_label":"店主","token":"tok"})",
       "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(model::read_saved_login(c.input)), c.error) << c.input;

  // Not one JSON value followed by white space: the parse itself refuses.
  const std::string not_one_value[] = {"", "  ", std::string(login_object) + std::string(login_object),
                                       std::string(login_object) + " x", "\xEF\xBB\xBF" + std::string(login_object),
                                       R"({"environment":"production")"};
  // Only the refusal is checked here, not its wording. White space may follow the value, but a
  // second value, stray text or a leading byte order mark may not.
  for (const auto& text : not_one_value) EXPECT_FALSE(model::read_saved_login(text).has_value()) << text;
}

TEST(SavedLoginWrite, FieldOrderAndRoundTrip) {
  // The quote, newline and backslash must be escaped on writing and restored on reading, while the
  // Chinese characters are written as they are.
  const model::SavedLogin login{"production", "42", "店\"主\n", "t\\k"};
  const auto text = model::write_saved_login(login);
  EXPECT_EQ(text, R"({"environment":"production","account_id":"42","account_label":"店\"主\n","token":"t\\k"})");
  auto back = model::read_saved_login(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, login);
}

TEST(LoginSummaryWrite, ObjectOrNull) {
  // The keys here are camelCase, unlike the snake_case keys of the saved login.
  const model::LoginSummary summary{"42", "店主", "https://cloud.example"};
  EXPECT_EQ(json::write(model::to_json(summary)),
            R"({"accountId":"42","accountLabel":"店主","baseUrl":"https://cloud.example"})");
  // An empty optional becomes a JSON null, not an object with empty fields.
  EXPECT_EQ(json::write(model::to_json(std::optional<model::LoginSummary>())), "null");
}

TEST(CloudStatusWrite, SignedOutCarriesEveryKeyEmpty) {
  // Fields left unset must still be written, so a reader finds each key present: empty lists as
  // [], the empty profile map as {} and the counts as 0.
  model::CloudStatus status;
  status.status = model::CloudLinkStatus::Disconnected;
  status.message = std::string(model::cloud_message_signed_out);
  EXPECT_EQ(json::write(model::to_json(status)),
            R"({"baseUrl":"","status":"disconnected","message":"请先登录工具箱。","shops":[],"targets":[],"sessionProfiles":{},"allowedShopCount":0,"configuredShopCount":0})");
}

TEST(CloudStatusWrite, ConnectedCopiesShopsAndSortsProfilesByBytes) {
  model::CloudStatus status;
  status.base_url = "https://cloud.example";
  status.status = model::CloudLinkStatus::Connected;
  status.message = std::string(model::cloud_message_connected);
  // The shop passes through with keys the status knows nothing about. Its keys come out sorted, so
  // `extra` moves ahead of `mallId`, while the status's own fields keep their fixed order.
  status.shops = {parse(R"({"mallId":"M2","name":"店","extra":[1,null]})")};
  status.targets = {parse("7"), parse(R"("t")")};
  // Byte order compares "M10" and "M2" at their second character, so "M10" comes first although 10
  // is the larger number.
  status.session_profiles = {{"M2", "p2"}, {"M10", "p10"}};
  status.allowed_shop_count = 5;
  // A negative count is written as it stands, neither clamped to 0 nor wrapped to a large unsigned
  // number.
  status.configured_shop_count = -1;
  EXPECT_EQ(json::write(model::to_json(status)),
            R"({"baseUrl":"https://cloud.example","status":"connected","message":"设备已授权，店铺列表已更新。",)"
            R"("shops":[{"extra":[1,null],"mallId":"M2","name":"店"}],"targets":[7,"t"],)"
            R"("sessionProfiles":{"M10":"p10","M2":"p2"},"allowedShopCount":5,"configuredShopCount":-1})");

  status.status = model::CloudLinkStatus::ReauthorizationRequired;
  EXPECT_NE(json::write(model::to_json(status)).find(R"("status":"reauthorization_required")"), std::string::npos);
}

TEST(ServiceCheckWrite, RequestIdThenStatus) {
  EXPECT_EQ(json::write(model::to_json(model::ServiceCheck{"id-1", model::ServiceCheckStatus::HttpError})),
            R"({"requestId":"id-1","status":"httpError"})");
  EXPECT_EQ(json::write(model::to_json(model::ServiceCheck{"id-2", model::ServiceCheckStatus::Unreachable})),
            R"({"requestId":"id-2","status":"unreachable"})");
}

// A macro rather than a constant, because the expected errors below join it to neighbouring string
// literals at compile time.
#define ACTION_NAMES \
  "one of `captchaGet`, `captchaCheck`, `loginSms`, `registerSms`, `resetSms`, `register`, `resetPassword`, " \
  "`checkInvite`"

TEST(AccountActionRead, NamesAndSingleKeyMaps) {
  // An empty error means the read succeeds. An action is either a bare name, matched with its
  // case, or a map with exactly one key whose value is null; no keys and two keys give the same
  // error.
  const model_test::ReadCase cases[] = {
      {R"("register")", ""},
      {R"({"loginSms":null})", ""},
      {R"("Register")", "unknown variant `Register`, expected " ACTION_NAMES},
      {R"({"Nope":null})", "unknown variant `Nope`, expected " ACTION_NAMES},
      {R"({"loginSms":true})", "invalid type: boolean `true`, expected unit variant"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"loginSms":null,"register":null})", "invalid value: map, expected map with a single key"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(model::read_account_action(parse(c.input))), c.error) << c.input;
  // The loop shows only that reading succeeds; these lines check that each form yields the right
  // action.
  EXPECT_EQ(*model::read_account_action(parse(R"("register")")), model::AccountAction::Register);
  EXPECT_EQ(*model::read_account_action(parse(R"({"loginSms":null})")), model::AccountAction::LoginSms);
  EXPECT_EQ(*model::read_account_action(parse(R"("checkInvite")")), model::AccountAction::CheckInvite);

  // `required_argument` puts the argument and command names in front of the reader's own error,
  // which stays unchanged after the colon.
  EXPECT_EQ(error_of(json::required_argument(parse(R"({"action":"x"})"), "desktop_account_action", "action",
                                             model::read_account_action)),
            "invalid args `action` for command `desktop_account_action`: unknown variant `x`, expected " ACTION_NAMES);
}

TEST(ReleasePageRead, Refusals) {
  // Numbers are not converted: the text "5" and even the whole-valued 5.0 are refused for
  // `publishedAt`. Items and the page itself may also be arrays, which then need every element:
  // `[[]]` has the items but lacks `hasMore`, so its length is 1.
  const model_test::ReadCase cases[] = {
      {R"({"items":[],"hasMore":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"items":null,"hasMore":false})", "invalid type: null, expected a sequence"},
      {R"({"hasMore":false})", "missing field `items`"},
      {R"({"items":[{"version":"1","title":"t","notes":"n","publishedAt":"5"}],"hasMore":false})",
       R"(invalid type: string "5", expected i64)"},
      {R"({"items":[{"version":"1","title":"t","notes":"n","publishedAt":5.0}],"hasMore":false})",
       "invalid type: floating point `5.0`, expected i64"},
      {R"({"items":[["1","t","n"]],"hasMore":false})",
       "invalid length 3, expected struct ReleaseAnnouncement with 4 elements"},
      {R"([[]])", "invalid length 1, expected struct ReleasePage with 2 elements"},
      {R"("page")", R"(invalid type: string "page", expected struct ReleasePage)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(model::read_release_page(parse(c.input))), c.error) << c.input;
}

TEST(ReleasePageReadWrite, ItemsInCloudOrderAndFieldOrderOut) {
  // The first item is an object with its keys reversed, the second an array in field order. Both
  // are written as objects in field order, and the items keep their sequence rather than being
  // sorted by version or date.
  auto page = model::read_release_page(parse(
      R"({"hasMore":true,"items":[{"publishedAt":1700000000,"notes":"修复","title":"新版","version":"0.2.0"},["0.1.0","首版","",-1]]})"));
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(json::write(model::to_json(*page)),
            R"({"items":[{"version":"0.2.0","title":"新版","notes":"修复","publishedAt":1700000000},)"
            R"({"version":"0.1.0","title":"首版","notes":"","publishedAt":-1}],"hasMore":true})");
  // A default page is already a complete empty answer, with no items and nothing more to fetch.
  EXPECT_EQ(json::write(model::to_json(model::ReleasePage{})), R"({"items":[],"hasMore":false})");
}

}  // namespace
