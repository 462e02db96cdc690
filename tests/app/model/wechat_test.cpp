/*
 * Pins down the exact error texts and the exact written JSON for the scan response, simulation
 * status, simulation operation and task outcome models. Most checks run from tables: a row's text
 * goes through parse into a reader or decoder, and the outcome is compared either as an error
 * through error_of or, once read, as a serialized string. Comparison is by whole string, so a
 * changed word, key order or null handling fails a row. The tests share no state and can run in
 * any order.
 */
#include "model/wechat.hpp"

#include <string>

#include "support.hpp"

namespace {

namespace json = desktop_core::json;
using model_test::error_of;
using model_test::parse;

// Rows go from the outermost value inwards: the root's type, the required `bound`, the optional
// fields, then a field inside `profile`. An optional field still has its type checked once it is
// present.
TEST(ScanResponseRead, Refusals) {
  // A whole number written with a decimal point is refused by type, so 120.0 is not read as 120.
  // The -5 has the right type but is out of range for u64, which gives the "invalid value" wording
  // instead.
  const model_test::ReadCase cases[] = {
      {"null", "invalid type: null, expected struct ScanResponse"},
      {R"("x")", R"(invalid type: string "x", expected struct ScanResponse)"},
      {"{}", "missing field `bound`"},
      {R"({"bound":null})", "invalid type: null, expected a boolean"},
      {R"({"bound":true,"following":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"bound":true,"expiresInSeconds":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"bound":true,"expiresInSeconds":120.0})", "invalid type: floating point `120.0`, expected u64"},
      {R"({"bound":true,"imageData":1})", "invalid type: integer `1`, expected a string"},
      {R"({"bound":true,"profile":5})", "invalid type: integer `5`, expected struct WechatProfile"},
      {R"({"bound":true,"profile":{"nickname":false}})", "invalid type: boolean `false`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(model::read_scan_response(parse(c.input))), c.error) << c.input;
}

// Reading accepts keys in any order and ignores unknown ones, while writing has one fixed order
// and leaves no key out. An absent key and an explicit null therefore come out the same.
TEST(ScanResponseWrite, EveryKeyInOrderWithNulls) {
  // An absent `profile` is written as null, but an empty one stays an object with both of its keys
  // null. The two must remain distinguishable after a round trip.
  const struct {
    std::string_view read;
    std::string_view written;
  } cases[] = {
      {R"({"bound":false})",
       R"({"bound":false,"following":null,"imageData":null,"expiresInSeconds":null,"watchId":null,"switchStatus":null,"profile":null})"},
      {R"({"bound":true,"extra":[1,2],"profile":{}})",
       R"({"bound":true,"following":null,"imageData":null,"expiresInSeconds":null,"watchId":null,"switchStatus":null,"profile":{"nickname":null,"avatarUrl":null}})"},
      {R"({"profile":{"nickname":"A","avatarUrl":null},"bound":true,"following":null})",
       R"({"bound":true,"following":null,"imageData":null,"expiresInSeconds":null,"watchId":null,"switchStatus":null,"profile":{"nickname":"A","avatarUrl":null}})"},
      {R"({"bound":false,"following":true,"imageData":"data:image/png;base64,AA==","expiresInSeconds":120,"watchId":"w","switchStatus":"complete","profile":{"nickname":"微信","avatarUrl":"https://a/b.png"}})",
       R"({"bound":false,"following":true,"imageData":"data:image/png;base64,AA==","expiresInSeconds":120,"watchId":"w","switchStatus":"complete","profile":{"nickname":"微信","avatarUrl":"https://a/b.png"}})"},
  };
  for (const auto& c : cases) {
    auto read = model::read_scan_response(parse(c.read));
    // Stops the test before `*read` is dereferenced on a failed read.
    ASSERT_TRUE(read.has_value()) << c.read << ": " << read.error();
    EXPECT_EQ(model::serialize_scan_response(*read), c.written);
  }
}

// When several fields are missing, only the first in declared order is named: the first row lacks
// both `reportId` and `pushAt` and reports `reportId`.
TEST(SimulationStatusRead, RefusalsReportTheFirstMissingFieldInOrder) {
  // 9223372036854775808 is one more than the largest i64, so it fails as a value, whereas the
  // quoted "100" fails as a type. The last row shows that the optional `receiptAt` refuses
  // fractions too.
  const model_test::ReadCase cases[] = {
      {R"({"deliveryState":"PENDING"})", "missing field `reportId`"},
      {R"({"reportId":"r","deliveryState":"PENDING"})", "missing field `pushAt`"},
      {R"({"reportId":"r","pushAt":1})", "missing field `deliveryState`"},
      {R"({"reportId":"r","pushAt":"100","deliveryState":"PENDING"})", R"(invalid type: string "100", expected i64)"},
      {R"({"reportId":"r","pushAt":9223372036854775808,"deliveryState":"PENDING"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"reportId":null,"pushAt":1,"deliveryState":"PENDING"})", "invalid type: null, expected a string"},
      {R"({"reportId":"r","pushAt":1,"deliveryState":"SENT","receiptAt":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(model::read_simulation_status(parse(c.input))), c.error) << c.input;
  }
}

TEST(SimulationStatusWrite, EveryKeyInOrderWithNulls) {
  auto pending = model::read_simulation_status(parse(R"({"reportId":"r","pushAt":100,"deliveryState":"PENDING"})"));
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(model::serialize_simulation_status(*pending),
            R"({"reportId":"r","pushAt":100,"deliveryState":"PENDING","deliveryNote":null,"messageId":null,"receiptStatus":null,"receiptAt":null})");

  // The keys arrive in reverse order and both times are negative, so this covers reordering and
  // signed numbers together.
  auto accepted = model::read_simulation_status(parse(
      R"({"receiptAt":-1,"receiptStatus":"ok","messageId":"m","deliveryNote":"已送达","deliveryState":"ACCEPTED","pushAt":-9,"reportId":"r"})"));
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(model::serialize_simulation_status(*accepted),
            R"({"reportId":"r","pushAt":-9,"deliveryState":"ACCEPTED","deliveryNote":"已送达","messageId":"m","receiptStatus":"ok","receiptAt":-1})");
}

// The argument is spliced in as raw JSON, so a string operation must bring its own quotes, as in
// R"("status")".
json::Decoded<model::SimulationOperation> simulation_operation_of(std::string_view operation) {
  return model::decode_simulation_operation(parse("{\"operation\":" + std::string(operation) + "}"));
}

TEST(SimulationOperationDecode, Refusals) {
  // A bare known name is refused because it carries no body, while an unknown name gets the same
  // text bare or as a key. The map form needs exactly one key: both zero and two are refused.
  const model_test::ReadCase cases[] = {
      {R"("status")", "invalid type: unit variant, expected struct variant"},
      {R"("delete")", "unknown variant `delete`, expected `create` or `status`"},
      {R"({"delete":{}})", "unknown variant `delete`, expected `create` or `status`"},
      {R"({"status":{"id":"r"},"create":{"id":"u"}})", "invalid value: map, expected map with a single key"},
      {"{}", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {R"({"status":["r"]})", "invalid type: sequence, expected struct variant"},
      {R"({"status":null})", "invalid type: null, expected struct variant"},
      {R"({"status":{}})", "missing field `id`"},
      {R"({"create":{"id":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"create":{"id":"u","outcome":"success"}})", "unknown variant `success`, expected `SUCCESS` or `FAILURE`"},
      {R"({"create":{"id":"u","outcome":true}})", "invalid type: boolean `true`, expected string or map"},
  };
  // The table holds only the inner reason; the prefix naming the argument and command is added
  // here for each row.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(simulation_operation_of(c.input)),
              "invalid args `operation` for command `wechat_report_simulation`: " + std::string(c.error))
        << c.input;
  }
  // With the key itself absent, the prefix stays but the reason names the command and the missing
  // key.
  EXPECT_EQ(error_of(model::decode_simulation_operation(parse("{}"))),
            "invalid args `operation` for command `wechat_report_simulation`: command wechat_report_simulation "
            "missing required key operation");
}

TEST(SimulationOperationDecode, CreateAndStatus) {
  // A null outcome reads like an absent one, and the unknown key `other` is ignored. Outcome names
  // are case-sensitive, as the refused `success` above shows.
  const struct {
    std::string_view operation;
    std::optional<model::TaskOutcome> outcome;
  } creates[] = {
      {R"({"create":{"id":"u"}})", std::nullopt},
      {R"({"create":{"id":"u","outcome":null,"other":1}})", std::nullopt},
      {R"({"create":{"id":"u","outcome":"SUCCESS"}})", model::TaskOutcome::Success},
      {R"({"create":{"outcome":"FAILURE","id":"u"}})", model::TaskOutcome::Failure},
  };
  for (const auto& c : creates) {
    auto op = simulation_operation_of(c.operation);
    ASSERT_TRUE(op.has_value()) << c.operation << ": " << op.error();
    // std::get throws if the variant holds the other alternative, so this line also checks that
    // `create` was chosen.
    const auto& create = std::get<model::SimulationCreate>(*op);
    EXPECT_EQ(create.id, "u");
    EXPECT_EQ(create.outcome, c.outcome) << c.operation;
  }
  auto status = simulation_operation_of(R"({"status":{"id":"r"}})");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(std::get<model::SimulationStatusRequest>(*status).id, "r");
}

// The serializer returns a JSON value and json::write turns it into text, which is why the
// expected strings include the quotes. The spelling matches what decoding accepts.
TEST(TaskOutcomeWrite, BareUpperCaseString) {
  EXPECT_EQ(json::write(model::serialize_task_outcome(model::TaskOutcome::Success)), R"("SUCCESS")");
  EXPECT_EQ(json::write(model::serialize_task_outcome(model::TaskOutcome::Failure)), R"("FAILURE")");
}

}  // namespace
