// The device link against the fake cloud: pairing and forgetting, the
// link's status cases, the account's shops with their device fallback and
// the shop binding with its live-connection matching.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cloud/device_link.hpp"
#include "cloud/device_requests.hpp"
#include "login_fixture.hpp"
#include "platform/crypto.hpp"

namespace {

using namespace cloud_test;
using zarn::app::LogLevel;
using Value = nlohmann::json;

const std::string device_path = "/api/multistore_api/v1/temu-multistore";
const std::string pairings_path = device_path + "/pairings";
const std::string exchange_path = device_path + "/pairings/exchange";
const std::string link_renew_path = device_path + "/devices/renew";
const std::string replace_path = device_path + "/browser-shops/replace";
const std::string account_shops_path = device_path + "/account/shops";
constexpr std::string_view device_id = "7f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c88";
// The pairing code and the device token must each be exactly 43 characters long. The refusal cases
// below use 42 and 44, one on either side.
const std::string pairing_code(43, 'p');
const std::string paired_token(43, 'd');

// A far expiry: no renewal is due.
constexpr std::uint64_t far_expiry = t0 + 10'000'000;

// Builds the shops reply of a linked device. `extra` replaces whole top-level members, so a test
// can override the expiry or add targets without repeating the shop.
Ordered status_data(Ordered extra = Ordered::object()) {
  Ordered data = {{"shops", Ordered::array({{{"platform", 1}, {"mallId", "m1"}, {"name", "一号店"}}})},
                  {"expiresAt", far_expiry}};
  data.update(extra);
  return data;
}
fake_cloud::Reply envelope(Ordered data) { return fake_cloud::json({{"code", 0}, {"data", std::move(data)}}); }

// Each byte becomes two small hex digits with a leading zero where needed, so byte 5 gives "05"
// and the digest is always 64 characters.
std::string hex_sha256(std::string_view text) {
  const auto digest =
      platform::sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  std::string out;
  for (const auto b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// Parses into the ordered type so that the keys come out as they were sent. The plain JSON type
// would sort them and hide a change of order.
std::vector<std::string> keys_of(const std::string& body) {
  std::vector<std::string> keys;
  const auto parsed = Ordered::parse(body);
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  return keys;
}

// Every test starts with account 42 signed in and no device paired; a test that needs a link makes
// one with `pair_directly` or runs the pairing.
class DeviceLink : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    sign_in();
  }

  // Scripts the three requests of a successful pairing: ask for a code, exchange it for a token,
  // then read the shops. The shops reply has the far expiry, so no renewal follows as a fourth
  // request.
  void script_pairing(Ordered exchange_data) {
    fake.script("POST", pairings_path, envelope({{"pairingCode", pairing_code}}));
    fake.script("POST", exchange_path, envelope(std::move(exchange_data)));
    fake.script("GET", device_path + "/shops", envelope(status_data()));
  }
  // The id is a JSON value and not a string, so that a case can send a number in its place.
  static Ordered exchange_data(Ordered id = std::string(device_id)) {
    return {{"deviceToken", paired_token}, {"deviceId", std::move(id)}};
  }

  // Every column of the device row, as one text.
  std::string row_text() const {
    auto db = ensure_desktop_cloud_row(store);
    // In SQL, joining text with NULL gives NULL for the whole result. `quote` turns a NULL into
    // the word NULL and a blob into hex text, so empty columns stay visible and the encrypted
    // token takes part in the comparison.
    auto select = db->prepare(
        "SELECT quote(install_id)||quote(base_url)||quote(account_id)||quote(verifier)||quote(token)||"
        "quote(device_id) FROM desktop_cloud");
    auto row = select->next_row<std::string>();
    return row && *row ? std::get<0>(**row) : "<none>";
  }
  // The row is created on first use with its install id, so this works before any pairing. It
  // dereferences the row without a check and relies on that.
  std::string install_id() const {
    auto db = ensure_desktop_cloud_row(store);
    auto select = db->prepare("SELECT install_id FROM desktop_cloud");
    return std::get<0>(**select->next_row<std::string>());
  }
  void exec(const std::string& sql) const {
    auto db = ensure_desktop_cloud_row(store);
    ASSERT_TRUE(db->exec(sql).has_value()) << sql;
  }
  // A paired row of account 42 with the fixture's device token.
  void pair_directly(std::string_view account = "42") {
    store_device_token(account);
    // There is no WHERE because the table holds a single row. The device id is set apart from the
    // token, since some tests remove just one of the two.
    exec(fmt::format("UPDATE desktop_cloud SET device_id='{}'", device_id));
  }
  // Marks the current login as one whose use of the device was refused. The slot must hold a
  // login, because the optional is dereferenced unchecked.
  void set_device_only() {
    auto slot = cloud->login_state->lock();
    (**slot)->device_only = true;
  }
};

TEST(LiveShopKey, IsTheVersion8UuidOfTheInstallAndShop) {
  // The fixed value pins the derivation. The service stores this key as a profile id, so another
  // way of computing it would no longer match the shops bound earlier. The 8 that opens the third
  // group is the UUID version.
  EXPECT_EQ(live_shop_key("abc", "123"), "50898718-04e7-8cac-839e-28f25a50c0e9");
  EXPECT_NE(live_shop_key("abc", "124"), live_shop_key("abc", "123"));
}

TEST(DeviceId, AcceptsTheFourUuidFormsAsGiven) {
  // The accepted forms are with hyphens in either case, in braces, with the urn prefix and as 32
  // bare digits. The refused ones include a missing closing brace, a missing digit and the letter
  // g, which is not hex.
  const std::pair<std::string_view, bool> cases[] = {
      {"7f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c88", true},      {"7F1C2A3E-8D4B-4C7A-9E21-0B5D3F6A7C88", true},
      {"{7f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c88}", true},    {"urn:uuid:7f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c88", true},
      {"7f1c2a3e8d4b4c7a9e210b5d3f6a7c88", true},          {"x", false},
      {"7f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c8", false},      {"{7f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c88", false},
      {"7f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c8g", false},     {"", false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(text);
    // The accepted text comes back as it was given, not brought to one form: capitals, braces and
    // prefix are kept.
    EXPECT_EQ(valid_device_id(text), valid ? std::optional<std::string>(text) : std::nullopt);
  }
}

TEST(ShopsMatchPlatform, NeedsTheIntegerPlatformOneAndTheTextMallId) {
  // Each shop but m1 fails in one way: the wrong platform, a float 1.0 in place of the integer, a
  // numeric mall id, or an element that is not an object. Such elements are passed over without an
  // error, and the match on m1 is found behind them.
  const std::vector<Value> shops = {
      {{"platform", 2}, {"mallId", "m2"}}, {{"platform", 1.0}, {"mallId", "m3"}}, {{"platform", 1}, {"mallId", 4}},
      {{"platform", 1}, {"mallId", "m1"}}, Value("m5")};
  EXPECT_TRUE(shops_match_platform(shops, "m1"));
  for (const auto* mall : {"m2", "m3", "4", "m5", "M1", ""}) EXPECT_FALSE(shops_match_platform(shops, mall)) << mall;
}

TEST(PairingVerifier, Is43Base64UrlCharactersWithItsHexHash) {
  const auto a = new_pairing_verifier();
  const auto b = new_pairing_verifier();
  // 43 characters are what 32 bytes take in base64url without padding: 256 bits at six per
  // character, rounded up.
  EXPECT_EQ(a.verifier.size(), 43u);
  EXPECT_EQ(a.verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The hash is taken over the text of the verifier, not over the bytes it encodes. The service
  // has to hash the same text to compare them.
  EXPECT_EQ(a.hash, hex_sha256(a.verifier));
  EXPECT_NE(a.verifier, b.verifier);
}

TEST_F(DeviceLink, PairingExchangesTheVerifierStoresTheLinkAndAnswersTheStatus) {
  // A row left by an earlier pairing attempt. It is there to show that a successful pairing
  // empties this table, which the last check looks at.
  exec("INSERT INTO desktop_pairing(id,install_id,verifier_hash,base_url,account_id,expires_at) "
       "VALUES('old','i','h','b','a',1)");
  const auto before = generation();
  script_pairing(exchange_data());
  auto status = pair_device(*cloud);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->status, model::CloudLinkStatus::Connected);
  EXPECT_EQ(status->message, "设备已授权，店铺列表已更新。");
  EXPECT_EQ(status->base_url, multistore_base());
  // A new link counts as a device change, so an operation that noted the old generation fails its
  // check before writing.
  EXPECT_EQ(generation(), before + 1);

  const auto journal = fake.journal();
  // Exactly three requests, in the order in which each needs the reply of the one before: the
  // code, the token, then the shops.
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].method + " " + journal[0].path, "POST " + pairings_path);
  // Only the account's login token vouches for the first request, as there is no device token yet.
  // The body carries just the hash of the verifier and keeps the verifier itself back.
  EXPECT_EQ(journal[0].header("token"), token);
  EXPECT_EQ(journal[0].header("Authorization"), "");
  EXPECT_EQ(keys_of(journal[0].body), (std::vector<std::string>{"installId", "verifierHash"}));
  const auto first = Value::parse(journal[0].body);
  const std::string hash = first["verifierHash"];
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first["installId"], install_id());

  EXPECT_EQ(journal[1].method + " " + journal[1].path, "POST " + exchange_path);
  // The exchange sends neither the login token nor a bearer. The pairing code together with the
  // verifier is its whole proof.
  EXPECT_EQ(journal[1].header("token"), "");
  EXPECT_EQ(journal[1].header("Authorization"), "");
  EXPECT_EQ(keys_of(journal[1].body), (std::vector<std::string>{"installId", "pairingCode", "verifier"}));
  const auto second = Value::parse(journal[1].body);
  const std::string verifier = second["verifier"];
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // This ties the two requests together: the verifier shown now must hash to what was announced in
  // the first one. Whoever saw only the code could not finish the exchange.
  EXPECT_EQ(hex_sha256(verifier), hash);
  EXPECT_EQ(second["pairingCode"], pairing_code);
  EXPECT_EQ(journal[1].body.find(hash), std::string::npos);

  EXPECT_EQ(journal[2].method + " " + journal[2].path, "GET " + device_path + "/shops");
  // The token just received is used at once to read the shops, which also gives the status that
  // pairing returns.
  EXPECT_EQ(journal[2].header("Authorization"), "Bearer " + paired_token);

  auto db = ensure_desktop_cloud_row(store);
  auto select = db->prepare("SELECT base_url,account_id,token,device_id,install_id,verifier FROM desktop_cloud");
  auto row = select->next_row<std::string, std::string, std::vector<std::uint8_t>, std::string, std::string,
                              std::optional<std::string>>();
  ASSERT_TRUE(row && *row);
  const auto& [base, account, blob, id, install, stored_verifier] = **row;
  EXPECT_EQ(base, multistore_base());
  EXPECT_EQ(account, "42");
  // The stored blob must not contain the token as plain text, and decrypting it through DPAPI must
  // give the token back. Either check alone would miss a case: plain storage, or a blob that can't
  // be read again.
  EXPECT_EQ(std::string(blob.begin(), blob.end()).find(paired_token), std::string::npos);
  EXPECT_EQ(desktop_core::unprotect_with_dpapi(blob).value_or(""), paired_token);
  EXPECT_EQ(id, device_id);
  EXPECT_EQ(install.size(), 36u);
  // The verifier is of use only during the exchange, so the finished row no longer holds it.
  EXPECT_EQ(stored_verifier, std::nullopt);
  EXPECT_EQ(row_count(store, "desktop_pairing"), 0);
}

TEST_F(DeviceLink, PairingRefusesBadRepliesAndKeepsTheRow) {
  struct Case {
    const char* name;
    Ordered code;
    Ordered exchange;
    std::string_view text;
    std::size_t requests;
  };
  // The request count shows where the pairing stops. A bad code ends it after the first reply, so
  // nothing is exchanged; a bad token or device id ends it after the second, before the shops are
  // read.
  const Case cases[] = {
      {"code of 42 bytes", std::string(42, 'p'), exchange_data(), pairing_code_invalid_text, 1},
      {"code of 44 bytes", std::string(44, 'p'), exchange_data(), pairing_code_invalid_text, 1},
      {"code not a string", 43, exchange_data(), pairing_code_invalid_text, 1},
      {"token of 42 bytes", pairing_code, {{"deviceToken", std::string(42, 'd')}, {"deviceId", device_id}},
       device_token_invalid_text, 2},
      {"token of 44 bytes", pairing_code, {{"deviceToken", std::string(44, 'd')}, {"deviceId", device_id}},
       device_token_invalid_text, 2},
      {"device id x", pairing_code, exchange_data("x"), device_id_invalid_text, 2},
      {"device id a number", pairing_code, exchange_data(7), device_id_invalid_text, 2},
      {"device id missing", pairing_code, {{"deviceToken", paired_token}}, device_id_invalid_text, 2},
  };
  // The device is already linked, so a failed attempt has something to lose. The row must stay the
  // same in every column and the generation must not move.
  pair_directly();
  const auto row = row_text();
  const auto before = generation();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    fake.script("POST", pairings_path, envelope({{"pairingCode", c.code}}));
    fake.script("POST", exchange_path, envelope(c.exchange));
    EXPECT_EQ(error_of(pair_device(*cloud)), c.text);
    EXPECT_EQ(fake.journal().size(), c.requests);
    EXPECT_EQ(row_text(), row);
    EXPECT_EQ(generation(), before);
  }
}

TEST_F(DeviceLink, PairingStoresEveryUuidFormAsReceivedAndReplacesAnEarlierLink) {
  // The first round replaces a link that belongs to account 7; the later rounds replace the one
  // made just before. Each time the row must end with the new id and account 42.
  pair_directly("7");
  for (const std::string id : {"{7F1C2A3E-8D4B-4C7A-9E21-0B5D3F6A7C88}", "urn:uuid:7f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c88",
                               "7f1c2a3e8d4b4c7a9e210b5d3f6a7c88"}) {
    SCOPED_TRACE(id);
    fake.reset();
    script_pairing(exchange_data(id));
    ASSERT_TRUE(pair_device(*cloud).has_value());
    auto db = ensure_desktop_cloud_row(store);
    auto select = db->prepare("SELECT device_id||'|'||account_id FROM desktop_cloud");
    // The id is stored as received, since it is compared here with its braces, prefix or missing
    // hyphens still in place.
    EXPECT_EQ(std::get<0>(**select->next_row<std::string>()), id + "|42");
  }
}

TEST_F(DeviceLink, PairingNeedsAConfirmedLoginAndSendsNothingWithout) {
  // A login limited to the device is still a login, so the text asks to sign in again. Once the
  // session has ended, the plain sign-in text takes its place, for forgetting as well.
  set_device_only();
  EXPECT_EQ(error_of(pair_device(*cloud)), relogin_before_pairing_text);
  ASSERT_TRUE(end_desktop_session(*cloud, std::nullopt, std::nullopt, SavedLoginHandling::Keep).has_value());
  EXPECT_EQ(error_of(pair_device(*cloud)), sign_in_first_text);
  EXPECT_EQ(error_of(forget_device(*cloud)), sign_in_first_text);
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(DeviceLink, ForgettingEmptiesTheLinkKeepsTheInstallIdAndAdvancesTheGeneration) {
  const auto install = install_id();
  const auto before = generation();
  // Forgetting a device that was never linked succeeds, and still advances the generation.
  ASSERT_TRUE(forget_device(*cloud).has_value()) << "never paired";
  EXPECT_EQ(generation(), before + 1);
  pair_directly();
  exec("INSERT INTO desktop_pairing(id,install_id,verifier_hash,base_url,account_id,expires_at) "
       "VALUES('old','i','h','b','a',1)");
  ASSERT_TRUE(forget_device(*cloud).has_value());
  // The first quote closes the install id, the next four are the empty base address and account,
  // and the three NULLs are the verifier, the token and the device id.
  EXPECT_EQ(row_text(), "'" + install + "'''''NULLNULLNULL");
  EXPECT_EQ(row_count(store, "desktop_pairing"), 0);
  EXPECT_EQ(generation(), before + 2);
  // With neither token nor device id in the row the status is answered locally as not linked, and
  // the service is not asked.
  auto status = refresh_device_status(*cloud);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->status, model::CloudLinkStatus::Disconnected);
  EXPECT_EQ(status->message, model::cloud_message_not_linked);
  EXPECT_EQ(status->base_url, multistore_base());
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(DeviceLink, StatusRenewsAtSevenDaysLeftWithTheBearerOnly) {
  struct Case {
    std::uint64_t expires_at;
    bool renewed;
  };
  pair_directly();
  // Seven days are 604,800 seconds. With exactly that much left the link is renewed; with one
  // second more it is not, so the limit itself is included.
  for (const auto& c : {Case{t0 + 604'800, true}, Case{t0 + 604'801, false}}) {
    SCOPED_TRACE(c.expires_at);
    fake.reset();
    fake.script("GET", device_path + "/shops", envelope(status_data({{"expiresAt", c.expires_at}})));
    // The renewal is scripted in both cases, so the count of zero in the second one means that
    // none was sent.
    fake.script("POST", link_renew_path, envelope(status_data()));
    auto status = refresh_device_status(*cloud);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(status->status, model::CloudLinkStatus::Connected);
    const auto renewals = fake.requests_to(link_renew_path);
    ASSERT_EQ(renewals.size(), c.renewed ? 1u : 0u);
    if (c.renewed) {
      // This renewal runs on the device token alone. The one that follows a 46112 during a shop
      // binding carries the login token.
      EXPECT_EQ(renewals[0].header("Authorization"), "Bearer " + std::string(device_token));
      EXPECT_EQ(renewals[0].header("token"), "");
    }
  }
}

TEST_F(DeviceLink, ARejectedTokenIsDroppedAndLaterStatusSendsNothing) {
  pair_directly();
  const auto before = generation();
  fake.script("GET", device_path + "/shops", code_reply(46102));
  // The first call is rejected and drops the token. The second finds a device id without a token
  // and gives the same answer by itself, so the journal stays at one request.
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    auto status = refresh_device_status(*cloud);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(status->status, model::CloudLinkStatus::ReauthorizationRequired);
    EXPECT_EQ(status->message, "设备授权已失效，请重新授权。");
    EXPECT_EQ(status->base_url, multistore_base());
    EXPECT_TRUE(status->shops.empty());
    EXPECT_EQ(fake.journal().size(), 1u);
  }
  // Dropping the token counts as one device change, and the second call adds neither a change nor
  // a log line.
  EXPECT_EQ(generation(), before + 1);
  const auto rejected = log.starting("event=device_authorization_rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].level, LogLevel::Warn);
  EXPECT_TRUE(rejected[0].message.starts_with("event=device_authorization_rejected endpoint=shops code=46102 "));
}

TEST_F(DeviceLink, StatusCasesWithoutARequest) {
  struct Case {
    const char* name;
    std::string arrange;
    model::CloudLinkStatus status;
    std::string_view message;
  };
  // A link counts only for the account and the base address it was made with. When the token is
  // missing, the device id decides: still there, the user is asked to authorize again; gone too,
  // the device was simply never linked.
  const Case cases[] = {
      {"never paired", "", model::CloudLinkStatus::Disconnected, model::cloud_message_not_linked},
      {"paired by another account", "UPDATE desktop_cloud SET account_id='7'", model::CloudLinkStatus::Disconnected,
       model::cloud_message_not_linked},
      {"another environment", "UPDATE desktop_cloud SET base_url='http://127.0.0.1:6001/api/multistore_api'",
       model::CloudLinkStatus::Disconnected, model::cloud_message_not_linked},
      {"token and device id gone", "UPDATE desktop_cloud SET token=NULL, device_id=NULL",
       model::CloudLinkStatus::Disconnected, model::cloud_message_not_linked},
      {"token gone, device id kept", "UPDATE desktop_cloud SET token=NULL",
       model::CloudLinkStatus::ReauthorizationRequired, model::cloud_message_reauthorize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.arrange.empty()) {
      exec("UPDATE desktop_cloud SET base_url='', account_id='', token=NULL, device_id=NULL");
    } else {
      // Links the device afresh before each change, because the case before it has altered the
      // row. Without this the last case would still carry the changes of the earlier ones.
      pair_directly();
      exec(c.arrange);
    }
    auto status = refresh_device_status(*cloud);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(status->status, c.status);
    EXPECT_EQ(status->message, c.message);
    EXPECT_EQ(status->base_url, multistore_base());
    EXPECT_TRUE(status->shops.empty() && status->targets.empty() && status->session_profiles.empty());
  }
  EXPECT_TRUE(fake.journal().empty());

  ASSERT_TRUE(end_desktop_session(*cloud, std::nullopt, std::nullopt, SavedLoginHandling::Keep).has_value());
  // Asking for the status while signed out is not an error, unlike pairing or forgetting. It gives
  // a complete answer with an empty base address and zero counts.
  auto signed_out = refresh_device_status(*cloud);
  ASSERT_TRUE(signed_out.has_value());
  EXPECT_EQ(model::to_json(*signed_out).dump(),
            R"({"baseUrl":"","status":"disconnected","message":"请先登录工具箱。","shops":[],"targets":[],)"
            R"("sessionProfiles":{},"allowedShopCount":0,"configuredShopCount":0})");
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(DeviceLink, StatusListsSessionBoundTargetsAndIntegerCountsOnly) {
  pair_directly();
  // The key of shop m1 on this install. A target is session-bound only when its profile id equals
  // the key derived for its own shop.
  const auto live = live_shop_key(install_id(), "m1");
  struct Case {
    const char* name;
    Ordered extra;
    std::string targets;
    std::string sessions;
    std::int64_t allowed;
  };
  // In the second case m1 has its own key and is session-bound; m2 has an ordinary profile id, and
  // m3 has the key of m1, so neither is. All three stay in the target list. Counts must be
  // integers: 3.5 and the text "3" both read as 0.
  const Case cases[] = {
      {"targets absent", {{"allowedShopCount", 3}, {"configuredShopCount", 1}}, "[]", "{}", 3},
      {"live and profile targets",
       {{"targets",
         Ordered::array({{{"mallId", "m1"}, {"profileId", live}},
                         {{"mallId", "m2"}, {"profileId", "6f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c88"}},
                         {{"mallId", "m3"}, {"profileId", live}}})},
        {"allowedShopCount", 3.5}},
       R"([{"mallId":"m1","profileId":")" + live + R"("},{"mallId":"m2","profileId":"6f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c88"},{"mallId":"m3","profileId":")" +
           live + R"("}])",
       R"({"m1":")" + live + R"("})", 0},
      {"targets not an array", {{"targets", "x"}, {"allowedShopCount", "3"}}, "[]", "{}", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    fake.script("GET", device_path + "/shops", envelope(status_data(c.extra)));
    auto status = refresh_device_status(*cloud);
    ASSERT_TRUE(status.has_value()) << status.error();
    const auto json = model::to_json(*status);
    EXPECT_EQ(json["targets"].dump(), c.targets);
    EXPECT_EQ(json["sessionProfiles"].dump(), c.sessions);
    EXPECT_EQ(status->allowed_shop_count, c.allowed);
    EXPECT_EQ(json["shops"].dump(), R"([{"mallId":"m1","name":"一号店","platform":1}])");
  }
  fake.reset();
  // Bad targets read as an empty list, but shops that are not an array fail the whole status.
  fake.script("GET", device_path + "/shops", envelope({{"shops", "none"}, {"expiresAt", far_expiry}}));
  EXPECT_EQ(error_of(refresh_device_status(*cloud)), device_shops_invalid_text);
}

TEST_F(DeviceLink, AccountShopsUseTheToolboxTokenOrFallBackToTheDevice) {
  const Ordered own = Ordered::array({{{"platform", 1}, {"mallId", "a1"}, {"name", "账号店"}}});
  fake.script("GET", account_shops_path, envelope(own));
  auto shops = fetch_account_shops(*cloud);
  ASSERT_TRUE(shops.has_value()) << shops.error();
  ASSERT_EQ(shops->size(), 1u);
  EXPECT_EQ((*shops)[0]["mallId"], "a1");
  EXPECT_EQ(fake.requests_to(account_shops_path).at(0).header("token"), token);

  fake.reset();
  // The data must be the bare array. The same shops wrapped in an object are an error, not an
  // empty list.
  fake.script("GET", account_shops_path, envelope({{"list", own}}));
  EXPECT_EQ(error_of(fetch_account_shops(*cloud)), account_shops_invalid_text);

  // 20004 with a connected device: the device's shops.
  pair_directly();
  fake.reset();
  // Code 20004 on the account's own list leads to a second request, to the device, and the answer
  // then holds m1 and no longer a1.
  fake.script("GET", account_shops_path, code_reply(20004));
  fake.script("GET", device_path + "/shops", envelope(status_data()));
  shops = fetch_account_shops(*cloud);
  ASSERT_TRUE(shops.has_value()) << shops.error();
  ASSERT_EQ(shops->size(), 1u);
  EXPECT_EQ((*shops)[0]["mallId"], "m1");

  // A login whose device use was refused asks the device only; unpaired, that is empty.
  set_device_only();
  exec("UPDATE desktop_cloud SET token=NULL, device_id=NULL");
  fake.reset();
  // The login is limited to the device and the device has no link, so there is nobody to ask: the
  // list is empty and no request goes out.
  shops = fetch_account_shops(*cloud);
  ASSERT_TRUE(shops.has_value()) << shops.error();
  EXPECT_TRUE(shops->empty());
  EXPECT_TRUE(fake.journal().empty());

  ASSERT_TRUE(end_desktop_session(*cloud, std::nullopt, std::nullopt, SavedLoginHandling::Keep).has_value());
  EXPECT_EQ(error_of(fetch_account_shops(*cloud)), "请先登录工具箱。");
}

// Adds a linked device and a replace request that succeeds, so a binding fails only for what the
// test itself arranges.
class ShopBinding : public DeviceLink {
 protected:
  void SetUp() override {
    DeviceLink::SetUp();
    pair_directly();
    fake.script("POST", replace_path, code_reply(0));
  }
  // A live connection row; `dispatch` marks it as a desktop-dispatch one.
  void connect(const std::string& id, const std::string& account, const std::string& subject,
               const std::string& shop, bool dispatch = false, std::optional<std::string> profile = std::nullopt) {
    // The values go in by position: id, account, a fixed label, subject, shop and the time last
    // seen. A change in the table's column order breaks this without a compile error. The row
    // starts as seen just now, so it counts as live.
    exec(fmt::format("INSERT INTO desktop_connection VALUES('{}','{}','L','{}','{}',strftime('%s','now'))", id,
                     account, subject, shop));
    if (dispatch) exec(fmt::format("INSERT INTO desktop_dispatch_context VALUES('{}')", id));
    if (profile) exec(fmt::format("INSERT INTO desktop_connection_profile VALUES('{}','{}')", id, *profile));
  }
  void add_profile(const std::string& profile_id, const std::string& owner) {
    // The browser profiles are in a database of their own, found through the directory of the
    // cloud store.
    const auto profiles = zarn::app::browser_profiles_state(store.parent_path());
    auto db = zarn::app::open_browser_profiles_db(profiles);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec(fmt::format("INSERT INTO browser_profile(browser,account_label,account_blob,password_blob,"
                                     "owner_key,profile_id) VALUES('chrome','a',x'00',x'00','{}','{}')",
                                     owner, profile_id)));
  }
  // The owner key is the base address and the account id joined by a bar, the form in which the
  // login gives it.
  std::string owner() const { return multistore_base() + "|42"; }
  Result<void> bind(std::optional<std::string> profile, std::optional<std::string> expected,
                    const std::vector<model::BrowserShopInput>& shops) {
    return bind_browser_shops(*cloud, std::move(profile), std::move(expected), shops);
  }
};

TEST_F(ShopBinding, ASingleShopWithoutAProfileIsBoundToItsLiveShopKey) {
  connect("c1", "42", "s1", "m1");
  ASSERT_TRUE(bind(std::nullopt, "42", {{1, "m1", "s1"}}).has_value());
  const auto sent = fake.requests_to(replace_path);
  ASSERT_EQ(sent.size(), 1u);
  // Without a chosen profile the shop goes under a key derived from the install id and the shop
  // id, so binding the same shop again on this install gives the same profile id.
  EXPECT_EQ(sent[0].body, R"({"profileId":")" + live_shop_key(install_id(), "m1") +
                              R"(","shops":[{"platform":1,"mallId":"m1","subjectId":"s1"}]})");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + std::string(device_token));

  // The status afterwards lists the shop as session-bound.
  fake.script("GET", device_path + "/shops",
              envelope(status_data({{"targets", Ordered::array({{{"platform", 1},
                                                                 {"subjectId", "s1"},
                                                                 {"mallId", "m1"},
                                                                 {"profileId", live_shop_key(install_id(), "m1")}}})}})));
  // Closes the loop: the key that was sent comes back as a target, and the status recognises it as
  // the session of m1 by deriving it again.
  auto status = refresh_device_status(*cloud);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->session_profiles, (std::map<std::string, std::string>{{"m1", live_shop_key(install_id(), "m1")}}));
}

TEST_F(ShopBinding, A46112IsRenewedWithTheToolboxTokenAndResentOnce) {
  connect("c1", "42", "s1", "m1");
  // The two replies are given in turn: the first replace is answered with 46112, the one after the
  // renewal succeeds.
  fake.script("POST", replace_path, {code_reply(46112), code_reply(0)});
  fake.script("POST", link_renew_path, code_reply(0));
  ASSERT_TRUE(bind(std::nullopt, "42", {{1, "m1", "s1"}}).has_value());
  const auto journal = fake.journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].path, replace_path);
  EXPECT_EQ(journal[1].path, link_renew_path);
  EXPECT_EQ(journal[1].header("token"), token);
  EXPECT_EQ(journal[2].path, replace_path);
  // The resend has the same body as the first attempt; only the authorization was renewed in
  // between.
  EXPECT_EQ(journal[2].body, journal[0].body);
}

TEST_F(ShopBinding, AProfileBindingNeedsTheOwnersProfileAndItsConnections) {
  const std::string profile = "6f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c88";
  add_profile(profile, owner());
  add_profile("11111111-2222-4333-8444-555555555555", "other|42");
  connect("c1", "42", "s1", "m1", false, profile);
  connect("c2", "42", "s2", "m2");
  // With a profile the shop list may be empty, which sends an empty set for that profile, and the
  // expected account may be left out. Neither is allowed without a profile.
  ASSERT_TRUE(bind(profile, std::nullopt, {}).has_value());
  EXPECT_EQ(fake.requests_to(replace_path).at(0).body, R"({"profileId":")" + profile + R"(","shops":[]})");
  ASSERT_TRUE(bind(profile, "42", {{1, "m1", "s1"}}).has_value());
  EXPECT_EQ(fake.requests_to(replace_path).size(), 2u);

  // Shop m2 has a live connection of the right account, but not one made with this profile.
  EXPECT_EQ(error_of(bind(profile, std::nullopt, {{1, "m2", "s2"}})), binding_shops_refused_text)
      << "the connection does not carry the profile";
  // This profile exists but has another owner, and gets the same text as one that does not exist.
  EXPECT_EQ(error_of(bind("11111111-2222-4333-8444-555555555555", std::nullopt, {})), binding_profile_missing_text);
  // The expected account is optional with a profile, but when given it must be the one signed in.
  EXPECT_EQ(error_of(bind(profile, "43", {})), binding_account_changed_text);
  // Still the two requests from above, so none of the three refusals reached the service.
  EXPECT_EQ(fake.requests_to(replace_path).size(), 2u);
}

TEST_F(ShopBinding, RefusalsBeforeAnyRequest) {
  connect("c1", "42", "s1", "m1");
  connect("c2", "7", "s2", "m2");
  // Two connections of account 7, alike except that this one is marked as desktop-dispatch. m2 is
  // refused because of its account, while m3 is accepted at the end.
  connect("c3", "7", "s3", "m3", true);
  struct Case {
    const char* name;
    std::optional<std::string> expected;
    std::vector<model::BrowserShopInput> shops;
    std::string arrange;
    std::string_view text;
  };
  // The connection cases each break one condition: the platform, the shop, the subject, the owner
  // or the age, where 91 seconds without being seen is already too old. The last two break the
  // device link instead and get texts of their own.
  const Case cases[] = {
      {"no expected account", std::nullopt, {{1, "m1", "s1"}}, "", binding_account_changed_text},
      {"another expected account", "43", {{1, "m1", "s1"}}, "", binding_account_changed_text},
      {"two shops without a profile", "42", {{1, "m1", "s1"}, {1, "m3", "s3"}}, "", binding_choose_one_shop_text},
      {"no shop without a profile", "42", {}, "", binding_choose_one_shop_text},
      {"platform 2", "42", {{2, "m1", "s1"}}, "", binding_shops_refused_text},
      {"no such connection", "42", {{1, "m9", "s1"}}, "", binding_shops_refused_text},
      {"subject differs", "42", {{1, "m1", "s2"}}, "", binding_shops_refused_text},
      {"another account's connection", "42", {{1, "m2", "s2"}}, "", binding_shops_refused_text},
      {"connection gone stale", "42", {{1, "m1", "s1"}}, "UPDATE desktop_connection SET last_seen=last_seen-91",
       binding_shops_refused_text},
      {"row of another account", "42", {{1, "m1", "s1"}}, "UPDATE desktop_cloud SET account_id='7'",
       binding_account_mismatch_text},
      {"not paired", "42", {{1, "m1", "s1"}}, "UPDATE desktop_cloud SET token=NULL", binding_not_paired_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.arrange.empty()) exec(c.arrange);
    EXPECT_EQ(error_of(bind(std::nullopt, c.expected, c.shops)), c.text);
    if (!c.arrange.empty()) {
      // Undoes the change, so that the next case fails for its own reason. Both the age of the
      // connections and the link are restored, whichever of them was altered.
      exec("UPDATE desktop_connection SET last_seen=strftime('%s','now')");
      pair_directly();
    }
  }
  EXPECT_TRUE(fake.journal().empty());

  // Another account's desktop-dispatch connection counts.
  ASSERT_TRUE(bind(std::nullopt, "42", {{1, "m3", "s3"}}).has_value());
  EXPECT_EQ(fake.requests_to(replace_path).size(), 1u);
}

TEST_F(ShopBinding, FiveHundredShopsAreSentAndOneMoreIsRefused) {
  const std::string profile = "6f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c88";
  add_profile(profile, owner());
  // The recursive query counts from 1 to 501 and makes one live connection for each number, so
  // shop m7 belongs to subject s7.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<501) "
       "INSERT INTO desktop_connection SELECT 'c'||i,'42','L','s'||i,'m'||i,strftime('%s','now') FROM n");
  exec("INSERT INTO desktop_connection_profile SELECT id,'" + profile + "' FROM desktop_connection");
  std::vector<model::BrowserShopInput> shops;
  for (int i = 1; i <= 501; ++i) shops.push_back({1, "m" + std::to_string(i), "s" + std::to_string(i)});
  // All 501 shops have a live connection with this profile, so their number is the only reason for
  // the refusal. Dropping the last one makes the same list acceptable.
  EXPECT_EQ(error_of(bind(profile, std::nullopt, shops)), binding_shops_refused_text);
  EXPECT_TRUE(fake.journal().empty());
  shops.pop_back();
  ASSERT_TRUE(bind(profile, std::nullopt, shops).has_value());
  EXPECT_EQ(Value::parse(fake.requests_to(replace_path).at(0).body)["shops"].size(), 500u);
}

}  // namespace
