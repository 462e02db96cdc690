// Rule operations against the fake cloud: what each of the fourteen sends,
// the account and device checks before anything is sent, the photo and
// target checks of a save, the execution-device answer and its log line.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cloud/device_requests.hpp"
#include "automation/rules.hpp"
#include "automation/task_photos.hpp"
#include "queries/plugin_queries.hpp"
#include "login_fixture.hpp"

namespace {

using namespace cloud_test;

constexpr std::string_view rules_api = "/api/multistore_api/v1/temu-multistore";
// The last eight hex digits of these two ids, d4e5f607 and 0000beef, are what the log test looks
// for; change them together.
constexpr std::string_view install_id = "5b1e0d6c-3a52-4b8e-9f01-a2c3d4e5f607";
constexpr std::string_view executor_id = "0a7d1c2e-6b4f-4e1a-8c3d-00000000beef";

// Goes through JSON text because the reader takes another JSON type than the tests write. A value
// that cannot be read marks the test as failed and gives an empty operation, so the test still
// runs on.
model::RuleOperation operation(const Ordered& value) {
  auto read = model::read_rule_operation(desktop_core::json::Value::parse(value.dump()));
  EXPECT_TRUE(read.has_value()) << value.dump();
  return read.value_or(model::RuleOperation{});
}

// Without data the member is present and null, which is not the same reply as one that has no data
// member; the reply data test covers both.
Ordered envelope(int code, Ordered data = nullptr) { return {{"code", code}, {"data", std::move(data)}}; }

// A target check that passes anything, for tests about what is sent after the check rather than
// about the check itself.
Result<void> accept_targets(const Cloud&, std::uint64_t, std::string_view, const Json&) { return {}; }

// Signed in as account 42 with a device token and a known install id, the state in which a rule
// operation is allowed to go out. Tests break one part of it with set_row or store_device_token.
class RulesTest : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    sign_in();
    store_device_token();
    set_row("install_id", std::string(install_id));
  }
  // A column name cannot be bound as a parameter, so it is joined into the SQL and must be a plain
  // literal from a test. The value is bound, and nullopt clears the column.
  void set_row(std::string_view column, std::optional<std::string> value) {
    auto db = ensure_desktop_cloud_row(store);
    ASSERT_TRUE(db.has_value());
    auto update = db->prepare("UPDATE desktop_cloud SET " + std::string(column) + "=:value WHERE id=1");
    ASSERT_TRUE(update.has_value());
    ASSERT_TRUE(update->bind_named({{":value", value}}));
    ASSERT_TRUE(update->step().has_value());
  }
  // Answers both methods on every path, so an operation sent with the wrong method or to the wrong
  // one of these paths still gets a reply, and the journal comparison then shows what was wrong.
  void script_all(const Ordered& reply) {
    for (std::string path : {"/rules/execution-device/presence", "/rules/execution-device", "/rules",
                             "/rules/report-plans", "/rules/report-plans/delete", "/rules/report-plans/toggle",
                             "/rules/report-plans/logs", "/rules/toggle", "/rules/delete", "/tasks"})
      for (std::string method : {"GET", "POST"}) fake.script(method, std::string(rules_api) + path, fake_cloud::json(reply));
  }
  // Runs with the real target check unless a test passes another, and for the signed-in account
  // unless it names a different one.
  Result<Json> run(const Ordered& op, std::string_view expected = "42", TargetCheck check = verify_rule_targets) {
    return run_rule_operation(*cloud, expected, operation(op), check);
  }
  // Returns through a parameter because ASSERT macros need a function that returns void. On
  // failure the reference stays as it was, so the caller goes on with an empty one.
  void store_photo(std::span<const std::uint8_t> bytes, std::string& reference) {
    auto saved = save_task_photo(*cloud, "42", bytes);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    reference = *saved;
  }
};

// Runs one operation per row against a fake that answers everything alike, then compares the
// single request in the journal with the row, field by field.
TEST_F(RulesTest, EachOperationSendsItsRequestWithTheDeviceToken) {
  struct Case {
    Ordered op;
    std::string method;
    std::string path;
    std::string query;
    std::string body;
  };
  // Some rows sit on an edge. The revision 18446744073709551615 is the largest 64-bit value and
  // must not pass through a signed or floating type. "p&1" has to arrive as p%261, or the service
  // would see a second parameter. The toggleReport row gives version before id, yet the body has
  // the order id, version, enabled. The save row's bindSelectedShop, without the final s, is not
  // the flag and leaves the query empty.
  const Case cases[] = {
      {{{"kind", "registerExecutionPresence"}}, "POST", "/rules/execution-device/presence", "event=LOGIN", ""},
      {{{"kind", "clearExecutionPresence"}}, "POST", "/rules/execution-device/presence", "event=LOGOUT", ""},
      {{{"kind", "executionDevice"}}, "GET", "/rules/execution-device", "", ""},
      {{{"kind", "selectExecutionDevice"}, {"revision", 18446744073709551615ull}}, "POST", "/rules/execution-device",
       "revision=18446744073709551615", ""},
      {{{"kind", "list"}, {"platform", 1}}, "GET", "/rules", "platform=1", ""},
      {{{"kind", "save"}, {"rule", {{"name", "r"}, {"action", "SYNC"}}}, {"bindSelectedShop", true}}, "POST", "/rules",
       "", R"({"action":"SYNC","name":"r"})"},
      {{{"kind", "listReports"}, {"platform", 255}}, "GET", "/rules/report-plans", "platform=255", ""},
      {{{"kind", "saveReport"}, {"plan", Ordered::array({1, 2})}}, "POST", "/rules/report-plans", "", "[1,2]"},
      {{{"kind", "deleteReport"}, {"id", "p 1"}, {"version", 4}}, "POST", "/rules/report-plans/delete", "",
       R"({"id":"p 1","version":4})"},
      {{{"kind", "toggleReport"}, {"version", 2}, {"id", "p"}, {"enabled", false}}, "POST",
       "/rules/report-plans/toggle", "", R"({"id":"p","version":2,"enabled":false})"},
      {{{"kind", "reportLogs"}, {"planId", "p&1"}, {"page", 0}}, "GET", "/rules/report-plans/logs",
       "planId=p%261&page=0&size=10", ""},
      {{{"kind", "toggle"}, {"enabled", true}, {"id", "r"}, {"version", 9}}, "POST", "/rules/toggle", "",
       R"({"id":"r","version":9,"enabled":true})"},
      {{{"kind", "delete"}, {"id", "r"}, {"version", 0}}, "POST", "/rules/delete", "", R"({"id":"r","version":0})"},
      {{{"kind", "logs"}, {"ruleId", "R"}, {"page", 3}}, "GET", "/tasks", "ruleId=R&page=3&size=10", ""},
  };
  script_all(envelope(0, {{"seen", true}}));
  for (const auto& c : cases) {
    // Empties the journal so that the count of one below belongs to this row; the replies are
    // scripted again after it.
    fake.reset();
    script_all(envelope(0, {{"seen", true}}));
    auto result = run(c.op);
    ASSERT_TRUE(result.has_value()) << c.op.dump() << ": " << result.error();
    // The caller gets the content of data without the envelope around it.
    EXPECT_EQ(*result, Json({{"seen", true}})) << c.op.dump();
    const auto journal = fake.journal();
    ASSERT_EQ(journal.size(), 1u) << c.op.dump();
    EXPECT_EQ(journal[0].method, c.method) << c.op.dump();
    EXPECT_EQ(journal[0].path, std::string(rules_api) + c.path) << c.op.dump();
    EXPECT_EQ(journal[0].query, c.query) << c.op.dump();
    EXPECT_EQ(journal[0].body, c.body) << c.op.dump();
    // The token of the device row is sent, not the one from the login.
    EXPECT_EQ(journal[0].header("Authorization"), "Bearer " + std::string(device_token)) << c.op.dump();
    if (!c.body.empty()) {
      EXPECT_EQ(journal[0].header("Content-Type"), "application/json") << c.op.dump();
    }
  }
}

// The reply's data is not checked for a shape: an array, null and text all come back unchanged.
TEST_F(RulesTest, ReplyDataOfAnyShapeIsReturnedAsIs) {
  for (const Ordered& data : {Ordered::array({1, "a"}), Ordered(nullptr), Ordered("text")}) {
    fake.script("GET", std::string(rules_api) + "/rules", fake_cloud::json(envelope(0, data)));
    // The fallback is the text "failed", because a null fallback would make a failed run look like
    // the null case.
    EXPECT_EQ(run({{"kind", "list"}, {"platform", 1}}).value_or(Json("failed")), Json(data)) << data.dump();
  }
  // A reply without a data member counts as success and gives null, the same as data that is null.
  fake.script("GET", std::string(rules_api) + "/rules", fake_cloud::json({{"code", 0}}));
  EXPECT_EQ(run({{"kind", "list"}, {"platform", 1}}).value_or(Json("failed")), Json(nullptr)) << "no data member";
}

// The code 46106 turns into the device text for saving a report plan and for switching one on.
// Switching a plan off, or toggling or saving a rule, gives the general failure text for the same
// code.
TEST_F(RulesTest, NotTheExecutionDeviceOnlyWhereTheOperationAsksForIt) {
  const Ordered plan = {{"name", "p"}};
  const std::string_view device = not_execution_device_text;
  const std::pair<Ordered, std::string_view> cases[] = {
      {{{"kind", "toggleReport"}, {"enabled", true}, {"id", "p"}, {"version", 1}}, device},
      {{{"kind", "toggleReport"}, {"enabled", false}, {"id", "p"}, {"version", 1}}, envelope_failed_text},
      {{{"kind", "saveReport"}, {"plan", plan}}, device},
      {{{"kind", "toggle"}, {"enabled", true}, {"id", "r"}, {"version", 1}}, envelope_failed_text},
      {{{"kind", "save"}, {"rule", plan}}, envelope_failed_text},
  };
  script_all(envelope(46106));
  for (const auto& [op, text] : cases) EXPECT_EQ(error_of(run(op)), text) << op.dump();

  // The code must be a number: "46106" as text still fails the request, but with the general
  // message.
  script_all({{"code", "46106"}});
  EXPECT_EQ(error_of(run({{"kind", "saveReport"}, {"plan", plan}})), envelope_failed_text) << "a text code is no 46106";
}

// Breaks the state one step at a time; each text shows which check speaks first, and at the end
// the journal must still be empty.
TEST_F(RulesTest, AccountsAndTheDeviceRowAreCheckedBeforeAnythingIsSent) {
  const Ordered list = {{"kind", "list"}, {"platform", 1}};
  EXPECT_EQ(error_of(run(list, "43")), rules_account_mismatch_text);

  // The account still matches here, so the missing token is what gets reported.
  set_row("token", std::nullopt);
  EXPECT_EQ(error_of(run(list)), authorize_device_first_text) << "paired, token dropped";
  // The token is still gone at this step, so the mismatch text shows that the account is compared
  // before the token.
  set_row("account_id", "");
  EXPECT_EQ(error_of(run(list)), rules_account_mismatch_text) << "never paired";
  store_device_token("43");
  EXPECT_EQ(error_of(run(list)), rules_account_mismatch_text) << "paired to another account";
  // Puts account and token right again, so that the address changed next is the only thing wrong.
  store_device_token();
  set_row("base_url", "http://127.0.0.1:8098/multistore_api");
  EXPECT_EQ(error_of(run(list)), environment_mismatch_text);

  ASSERT_TRUE(end_desktop_session(*cloud, std::nullopt, std::nullopt, SavedLoginHandling::Keep));
  EXPECT_EQ(error_of(run(list)), sign_in_first_text);
  // None of the refusals above may have cost a request.
  EXPECT_TRUE(fake.journal().empty());
}

// A rule with the action UPLOAD_PHOTOS is refused locally unless the photos it names are stored
// here; other actions skip that check.
TEST_F(RulesTest, PhotoRulesNeedEveryPhotoOnThisComputer) {
  // The eight PNG signature bytes and one more, which is enough for save_task_photo to take it.
  std::vector<std::uint8_t> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 7};
  std::string stored;
  store_photo(png, stored);
  // Has the 64 characters of a real reference, but nothing was saved under it, so the missing
  // photo is reported and not a bad form.
  const std::string missing(64, 'a');
  const auto rule = [](std::string action, std::string reference) {
    return Ordered{{"action", action},
                   {"scope", {{"mode", "append"}, {"images", {{"manual", Ordered::array({reference})}}}}}};
  };
  fake.script("POST", std::string(rules_api) + "/rules", fake_cloud::json(envelope(0, "saved")));

  EXPECT_EQ(error_of(run({{"kind", "save"}, {"rule", rule("UPLOAD_PHOTOS", missing)}})), photo_missing_text);
  EXPECT_EQ(error_of(run({{"kind", "save"}, {"rule", {{"action", "UPLOAD_PHOTOS"}}}})), photo_mode_text)
      << "no scope";
  EXPECT_TRUE(fake.journal().empty());

  EXPECT_EQ(run({{"kind", "save"}, {"rule", rule("UPLOAD_PHOTOS", stored)}}).value_or(Json()), "saved");
  // The photo is looked up for the check alone; the body that goes out must not gain a photoFiles
  // member.
  const auto sent = Json::parse(fake.journal().back().body);
  EXPECT_FALSE(sent.contains("photoFiles")) << "the rule goes as the UI made it";
  EXPECT_EQ(run({{"kind", "save"}, {"rule", rule("SYNC", missing)}}).value_or(Json()), "saved")
      << "other actions are not checked";
  // The two accepted saves; the refused ones left no request.
  EXPECT_EQ(fake.journal().size(), 2u);
}

// With bindSelectedShops set, the targets are checked before the save goes out, in the same way
// for rules and for report plans.
TEST_F(RulesTest, BindingSavesCheckTheirTargetsFirst) {
  const auto plan = [](Ordered targets) { return Ordered{{"platform", 1}, {"targets", std::move(targets)}}; };
  const Ordered one = {{"profileId", "p"}, {"subjectId", "s"}, {"mallId", "m"}};
  fake.script("POST", std::string(rules_api) + "/rules", fake_cloud::json(envelope(0)));
  fake.script("POST", std::string(rules_api) + "/rules/report-plans", fake_cloud::json(envelope(0)));

  // In order: the same shop twice, no shop at all, a platform the check does not accept, and a
  // target without its subjectId. The duplicate has its own text and the others share one.
  const std::pair<Ordered, std::string_view> refused[] = {
      {plan(Ordered::array({one, one})), zarn::queries::shop_chosen_twice_text},
      {plan(Ordered::array()), zarn::queries::shops_unverified_text},
      {{{"platform", 2}, {"targets", Ordered::array({one})}}, zarn::queries::shops_unverified_text},
      {plan(Ordered::array({{{"profileId", "p"}, {"mallId", "m"}}})), zarn::queries::shops_unverified_text},
  };
  for (const auto& [value, text] : refused) {
    // No check is passed, so this goes through the default verify_rule_targets and not
    // accept_targets.
    EXPECT_EQ(error_of(run({{"kind", "save"}, {"rule", value}, {"bindSelectedShops", true}})), text) << value.dump();
    EXPECT_EQ(error_of(run({{"kind", "saveReport"}, {"plan", value}, {"bindSelectedShops", true}})), text);
  }
  EXPECT_TRUE(fake.journal().empty());

  ASSERT_TRUE(run({{"kind", "saveReport"}, {"plan", plan(Ordered::array({one}))}, {"bindSelectedShops", true}}, "42", accept_targets));
  // The flag set to false leaves the query empty instead of sending bindSelectedShops=false.
  ASSERT_TRUE(run({{"kind", "save"}, {"rule", plan(Ordered::array({one}))}, {"bindSelectedShops", false}}, "42", accept_targets));
  const auto journal = fake.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].query, "bindSelectedShops=true");
  EXPECT_EQ(journal[1].query, "");
}

// The log line carries the last eight hex digits of an id and never the whole id. Each value that
// is absent or of the wrong type is written as None.
TEST_F(RulesTest, ExecutionDeviceRepliesAreLoggedWithSuffixesOnly) {
  // Not a UUID, so it must show up as local_device_suffix=None and not as a piece of this text.
  set_row("device_id", "not-a-uuid");
  fake.script("POST", std::string(rules_api) + "/rules/execution-device/presence",
              fake_cloud::json(envelope(0, {{"deviceId", std::string(executor_id)},
                                            {"loggedInDeviceCount", 2},
                                            {"currentDevice", false},
                                            {"revision", 7},
                                            {"handoffBlocked", true}})));
  ASSERT_TRUE(run({{"kind", "registerExecutionPresence"}}));
  // Every member is wrong in its own way: a negative count, text for a boolean, a fraction for a
  // revision, and no deviceId. The operation still succeeds; just the log line loses the values.
  fake.script("GET", std::string(rules_api) + "/rules/execution-device",
              fake_cloud::json(envelope(0, {{"loggedInDeviceCount", -1}, {"currentDevice", "yes"}, {"revision", 1.5}})));
  ASSERT_TRUE(run({{"kind", "executionDevice"}}));
  // A plain list writes no status line, which is why two lines are expected after three
  // operations.
  fake.script("GET", std::string(rules_api) + "/rules", fake_cloud::json(envelope(0)));
  ASSERT_TRUE(run({{"kind", "list"}, {"platform", 1}}));

  const auto lines = log.starting("event=execution_device_status");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "desktop_server_requests");
  EXPECT_EQ(lines[0].level, zarn::app::LogLevel::Info);
  // Compared in full, so a changed field name or order in the line fails here.
  EXPECT_EQ(lines[0].message,
            "event=execution_device_status operation=login install_suffix=Some(\"d4e5f607\") local_device_suffix=None "
            "executor_suffix=Some(\"0000beef\") login_record_count=Some(2) current_device=Some(false) "
            "revision=Some(7) handoff_blocked=Some(true)");
  EXPECT_EQ(lines[1].message,
            "event=execution_device_status operation=read install_suffix=Some(\"d4e5f607\") local_device_suffix=None "
            "executor_suffix=None login_record_count=None current_device=None revision=None handoff_blocked=None");

  fake.script("POST", std::string(rules_api) + "/rules/execution-device", fake_cloud::json(envelope(46105)));
  // Clears the two earlier lines, so that an empty result speaks for the failed request alone.
  log.clear();
  EXPECT_EQ(error_of(run({{"kind", "selectExecutionDevice"}, {"revision", 3}})), "规则已变更或无权访问，请刷新后重试。");
  EXPECT_TRUE(log.starting("event=execution_device_status").empty()) << "only successes are logged";
}

// If the device state changes while a request is under way, the caller gets the device-changed
// text, whatever the service answered.
TEST_F(RulesTest, ADeviceChangeDuringTheRequestWinsOverItsReply) {
  const std::string rules = std::string(rules_api) + "/rules";
  // Once with a success and once with an error code, to show that neither outranks the change.
  for (const Ordered& reply : {envelope(0, "listed"), envelope(46105)}) {
    fake.reset();
    // The delay holds the reply back long enough for the test to change the state while the
    // request is open.
    fake.script("GET", rules,
                fake_cloud::delayed(fake_cloud::json(reply), std::chrono::milliseconds(1500)));
    // Runs on a second thread because this one has to act during the request. The loop after it
    // waits until the fake has seen the request; a change made earlier could simply become the
    // state the request starts from.
    auto running = std::async(std::launch::async, [&] { return run({{"kind", "list"}, {"platform", 1}}); });
    while (fake.journal().empty()) std::this_thread::yield();
    // The lock is a temporary and ends with this statement, before get() waits. Holding it longer
    // could block the running operation when it looks at the state again.
    ++**lock_device_state(*cloud);
    EXPECT_EQ(error_of(running.get()), device_changed_text) << reply.dump();
  }
}

// The suffix is the last four bytes as eight lower-case hex digits. Upper case, braces, the urn
// form and a form without dashes are read alike; an id one digit short, an empty one and an absent
// one give no suffix.
TEST(UuidSuffix, LastFourBytesOfAnyUuidForm) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"5B1E0D6C-3A52-4B8E-9F01-A2C3D4E5F607", "d4e5f607"},
      {"{5b1e0d6c-3a52-4b8e-9f01-a2c3d4e5f607}", "d4e5f607"},
      {"urn:uuid:5b1e0d6c-3a52-4b8e-9f01-000000000001", "00000001"},
      {"5b1e0d6c3a524b8e9f01a2c3d4e5f607", "d4e5f607"},
      {"5b1e0d6c-3a52-4b8e-9f01-a2c3d4e5f60", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [id, suffix] : cases) EXPECT_EQ(uuid_suffix(id), suffix) << id.value_or("<absent>");
}

}  // namespace
