// Device-authorised requests against the fake cloud: renewal and resend,
// the explicit renewal's login rules, the status read with renewal when
// due, the rejection line and the removal of a rejected token.
#include <gtest/gtest.h>

#include "cloud/device_requests.hpp"
#include "login_fixture.hpp"

namespace {

using namespace cloud_test;
using zarn::app::LogLevel;

constexpr std::string_view renew_path = "/api/multistore_api/v1/temu-multistore/devices/renew";
constexpr std::string_view rules_path = "/api/multistore_api/v1/temu-multistore/rules";

// Each test starts signed in as account 42 with an empty journal, so journal counts cover only
// what the test itself sends. No device token is stored at that point: call() hands the token over
// directly, and a test that needs the database row stores it itself.
class DeviceRequests : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    sign_in();
  }
  // The generation is read when the call is built. A call kept across a change of generation is
  // therefore stale, and the functions under test refuse it.
  DeviceCall call() const {
    return DeviceCall{multistore_base() + "/v1/temu-multistore", std::string(device_token), generation(), "42"};
  }
  HttpRequest rules() const { return make_request("GET", fake.origin() + std::string(rules_path)); }
};

TEST_F(DeviceRequests, A46112IsRenewedOnceAndResentOnce) {
  // The replies are used in order: the first read gets 46112, the resent one gets code 0 with data
  // 7.
  fake.script("GET", std::string(rules_path), {code_reply(46112), fake_cloud::json({{"code", 0}, {"data", 7}})});
  fake.script("POST", std::string(renew_path), code_reply(0));
  EXPECT_EQ(send_device_request(*cloud, rules(), call()).value_or(Json()), 7);
  const auto journal = fake.journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[1].path, renew_path);
  // This renewal carries the toolbox token beside the device authorisation, unlike the one made
  // for a near expiry, which sends no toolbox token.
  EXPECT_EQ(journal[1].header("token"), token);
  for (const auto& r : journal) EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(device_token));

  // Here the renewal succeeds but the resent read gets 46112 again. The count stays at three
  // (read, renewal, read), so a second refusal starts no further renewal. The raw variant hands
  // back the whole reply, which is why the code can be read from it.
  fake.reset();
  fake.script("GET", std::string(rules_path), code_reply(46112));
  fake.script("POST", std::string(renew_path), code_reply(0));
  EXPECT_EQ(send_device_request_raw(*cloud, rules(), call()).value_or(Json()).at("code"), 46112);
  EXPECT_EQ(fake.journal().size(), 3u);
}

TEST_F(DeviceRequests, ExplicitRenewalNeedsTheSameConfirmedLogin) {
  // A 20004 answer to the renewal doesn't end the login but turns it device-only, and that flag
  // alone refuses the next attempt.
  fake.script("POST", std::string(renew_path), code_reply(20004));
  EXPECT_EQ(error_of(renew_device_token(*cloud, call())), relogin_for_device_text);
  EXPECT_TRUE(held()->device_only);
  EXPECT_EQ(fake.journal().size(), 1u);

  fake.reset();
  EXPECT_EQ(error_of(renew_device_token(*cloud, call())), relogin_for_device_text) << "device-only: not sent";
  {
    // Clearing the flag by hand lets the refusals below come from the base and the generation
    // instead. The block releases the slot before the next renewal needs it.
    auto slot = cloud->login_state->lock();
    (**slot)->device_only = false;
  }
  auto other_base = call();
  other_base.device_base = "http://127.0.0.1:6001/api/multistore_api/v1/temu-multistore";
  EXPECT_EQ(error_of(renew_device_token(*cloud, other_base)), relogin_for_device_text);
  auto stale = call();
  // One generation ahead is as wrong as one behind: the number has to match exactly, and the
  // mismatch has its own text.
  stale.generation += 1;
  EXPECT_EQ(error_of(renew_device_token(*cloud, stale)), device_changed_text);
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(DeviceRequests, StatusReadRenewsOnlyNearExpiry) {
  struct Case {
    std::string name;
    Ordered status;
    bool renewed;
  };
  // The expiry is passed as JSON, so a case can supply an integer or a floating-point number.
  const auto expiring = [](Ordered at) { return Ordered{{"code", 0}, {"data", {{"shops", Ordered::array()}, {"expiresAt", at}}}}; };
  // The limit is seven days, 7 * 86400 = 604800 seconds, and it is inclusive: with the clock at
  // 1800000000, an expiry of 1800604800 renews and 1800604801 doesn't. An expiry already past
  // renews too. In the last case the expiry is t0, well inside the limit, but a reply whose code
  // isn't 0 doesn't have its expiry acted on.
  const Case cases[] = {
      {"exactly seven days", expiring(t0 + 604800), true},
      {"a second more", expiring(t0 + 604801), false},
      {"in the past", expiring(t0 - 5), true},
      {"not an integer", expiring(1.9e9), false},
      {"missing", {{"code", 0}, {"data", {{"shops", Ordered::array()}}}}, false},
      {"not code 0", {{"code", 46105}, {"data", {{"expiresAt", t0}}}}, false},
  };
  for (const auto& c : cases) {
    fake.reset();
    fake.script("GET", "/api/multistore_api/v1/temu-multistore/shops", fake_cloud::json(c.status));
    fake.script("POST", std::string(renew_path), fake_cloud::json({{"code", 0}, {"data", {{"renewed", true}}}}));
    auto read = renew_device_if_due(*cloud, call());
    const auto renewals = fake.requests_to(renew_path);
    EXPECT_EQ(renewals.size(), c.renewed ? 1u : 0u) << c.name;
    if (c.renewed) {
      EXPECT_EQ(renewals[0].header("token"), "") << "the expiry renewal carries no toolbox token";
      ASSERT_TRUE(read.has_value());
      // After a renewal the caller gets the renewal's data, not the status that was read first.
      EXPECT_EQ(std::get<Json>(*read).at("renewed"), true);
    }
  }
}

TEST_F(DeviceRequests, RejectionIsLoggedWithTheRequestIdAndReported) {
  // The read's 46112 leads to a renewal, and the renewal's own 46102 is what settles the
  // rejection. The log line therefore names devices/renew and 46102, not the shops request.
  fake.script("GET", "/api/multistore_api/v1/temu-multistore/shops", code_reply(46112));
  fake.script("POST", std::string(renew_path), code_reply(46102));
  auto read = renew_device_if_due(*cloud, call());
  ASSERT_TRUE(read.has_value()) << read.error();
  // A rejection is one of the result's values, not an error, so callers have to look at the
  // variant as well as at success.
  EXPECT_TRUE(std::holds_alternative<DeviceRejected>(*read));
  const auto lines = log.starting("event=device_authorization_rejected");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::Warn);
  EXPECT_EQ(lines[0].target, "desktop_server_requests");
  EXPECT_EQ(lines[0].message, "event=device_authorization_rejected endpoint=devices/renew code=46102 request_id=" +
                                  fake.requests_to(renew_path).at(0).header("X-Request-Id"));
}

TEST_F(DeviceRequests, OnlyTheRejectedTokenIsDroppedAndOnlyThenTheGenerationMoves) {
  store_device_token();
  std::vector<std::uint8_t> stored;
  {
    // The comparison is made on the protected bytes as they lie in the row, not on the clear
    // token, so they are read back here. The block closes the statement and the database before
    // the removals run.
    auto db = ensure_desktop_cloud_row(store);
    auto select = db->prepare("SELECT token FROM desktop_cloud WHERE id=1");
    ASSERT_TRUE(select && select->step().value_or(false));
    stored = select->column_blob(0).value();
  }
  const auto before = generation();
  const std::vector<std::uint8_t> other = {1, 2, 3};
  // Bytes that differ from the stored ones count as success with nothing done: the row holds
  // another token by then, and that one must stay.
  ASSERT_TRUE(drop_rejected_device_token(*cloud, before, other));
  EXPECT_EQ(generation(), before);
  // Matching bytes don't help a call with the wrong generation. It is refused, and the token stays
  // for the removal below.
  EXPECT_EQ(error_of(drop_rejected_device_token(*cloud, before + 1, stored)), device_changed_text);
  ASSERT_TRUE(drop_rejected_device_token(*cloud, before, stored));
  EXPECT_EQ(generation(), before + 1);
  // The outer value says that the read worked, the empty inner one that no token is left.
  EXPECT_FALSE(load_device_token(store, multistore_base(), "42").value().has_value());
}

TEST_F(DeviceRequests, StoredEnvironmentMustBeTheSignedInOne) {
  // A trailing slash makes no difference: the base comes back without it.
  EXPECT_EQ(check_device_environment(*cloud, multistore_base() + "/").value_or(""), multistore_base());
  // Two refusals are kept apart: a base that is recognised but isn't the signed-in one, and one
  // that isn't recognised at all.
  EXPECT_EQ(error_of(check_device_environment(*cloud, "http://127.0.0.1:8098/multistore_api")),
            environment_mismatch_text);
  EXPECT_EQ(error_of(check_device_environment(*cloud, "https://elsewhere.example")), unknown_multistore_base_text);
}

}  // namespace
