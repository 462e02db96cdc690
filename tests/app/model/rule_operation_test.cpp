/*
 * Tests decode_rule_operation, which takes a whole cloud_rules payload and turns its "operation"
 * member into one alternative of the RuleOperation variant. The "kind" string selects the
 * alternative, and the fields of that alternative are then read from the same object. One helper
 * wraps an operation in a payload and another adds the argument frame to an expected reason, so
 * the tables hold the bare operation and the bare reason. The success tests look into the variant
 * to see which alternative was chosen and what it holds.
 */
#include "model/rule_operation.hpp"

#include <string>

#include "support.hpp"

namespace {

namespace json = desktop_core::json;
using model::RuleOperation;
using model_test::error_of;
using model_test::parse;

// The operation is pasted in as raw JSON text, so it must be one complete value, and a string
// needs its own quotes: "null" becomes {"expectedAccount":"a","operation":null}. The account
// member is there to show that a neighbour of the operation does not disturb decoding.
json::Decoded<RuleOperation> rule_operation_of(std::string_view operation) {
  return model::decode_rule_operation(parse(std::string(R"({"expectedAccount":"a","operation":)") +
                                            std::string(operation) + "}"));
}

// Must match the prefix of the decoder exactly, since the tests compare full texts.
std::string framed(std::string_view reason) {
  return "invalid args `operation` for command `cloud_rules`: " + std::string(reason);
}

// The payload is written out here because the helper above cannot leave the operation out. A null
// operation is a different case: it counts as present and is refused for its type in the table
// below.
TEST(RuleOperationDecode, MissingOperationIsTheFramedMissingKeyText) {
  EXPECT_EQ(error_of(model::decode_rule_operation(parse(R"({"expectedAccount":"a"})"))),
            "invalid args `operation` for command `cloud_rules`: command cloud_rules missing required key operation");
}

// Checks go from the outside in: the operation must be an object, then kind must be present, be a
// string and be a known name, and then come the fields. The first problem ends decoding, so
// {"kind":"toggle"} names just id although version and enabled are missing too. There is no array
// form here. Leaving out bindSelectedShops is allowed, but null for it is refused.
TEST(RuleOperationDecode, RefusalsGiveTheReasonInsideTheFrame) {
  const model_test::ReadCase cases[] = {
      {R"("list")", R"(invalid type: string "list", expected internally tagged enum RuleOperation)"},
      {"null", "invalid type: null, expected internally tagged enum RuleOperation"},
      {"3", "invalid type: integer `3`, expected internally tagged enum RuleOperation"},
      {R"(["list",1])", "invalid type: sequence, expected internally tagged enum RuleOperation"},
      {R"({"platform":1})", "missing field `kind`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier"},
      {R"({"kind":"List"})",
       "unknown variant `List`, expected one of `registerExecutionPresence`, `clearExecutionPresence`, "
       "`executionDevice`, `selectExecutionDevice`, `list`, `save`, `listReports`, `saveReport`, `deleteReport`, "
       "`toggleReport`, `reportLogs`, `toggle`, `delete`, `logs`"},
      {R"({"kind":"list"})", "missing field `platform`"},
      {R"({"kind":"list","platform":256})", "invalid value: integer `256`, expected u8"},
      {R"({"kind":"list","platform":"1"})", R"(invalid type: string "1", expected u8)"},
      {R"({"kind":"listReports","platform":1.0})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"kind":"selectExecutionDevice","revision":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"selectExecutionDevice","revision":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"kind":"save","bindSelectedShops":true})", "missing field `rule`"},
      {R"({"kind":"save","rule":{},"bindSelectedShops":null})", "invalid type: null, expected a boolean"},
      {R"({"kind":"saveReport","plan":[],"bindSelectedShops":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"({"kind":"toggle","id":7,"version":1,"enabled":true})", "invalid type: integer `7`, expected a string"},
      {R"({"kind":"toggle","id":"a","version":1})", "missing field `enabled`"},
      {R"({"kind":"toggle"})", "missing field `id`"},
      {R"({"kind":"toggleReport","id":"a","version":1,"enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"kind":"deleteReport","id":"a"})", "missing field `version`"},
      {R"({"kind":"delete","id":null,"version":1})", "invalid type: null, expected a string"},
      {R"({"kind":"reportLogs","planId":"p","page":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"logs","page":1})", "missing field `ruleId`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(rule_operation_of(c.input)), framed(c.error)) << c.input;
}

// Kinds without fields do not look at other members. The "platform":"x" and "revision":-1 given
// here would be refused under list and selectExecutionDevice, which do read them.
TEST(RuleOperationDecode, FieldlessKindsIgnoreEveryOtherMember) {
  auto op = rule_operation_of(R"({"kind":"registerExecutionPresence","platform":"x","revision":-1})");
  ASSERT_TRUE(op.has_value()) << op.error();
  EXPECT_TRUE(std::holds_alternative<model::rule_op::RegisterExecutionPresence>(*op));
  EXPECT_TRUE(std::holds_alternative<model::rule_op::ClearExecutionPresence>(*rule_operation_of(R"({"kind":"clearExecutionPresence"})")));
  EXPECT_TRUE(std::holds_alternative<model::rule_op::ExecutionDevice>(*rule_operation_of(R"({"kind":"executionDevice","x":[]})")));
}

// The rule may be any JSON value, null included, but the key itself must be there. The flag falls
// back to false when its key is absent, and the misspelt key in the second case is skipped like
// any unknown member, so it leaves the flag at false.
TEST(RuleOperationDecode, SaveKeepsTheRuleAndDefaultsTheBindFlag) {
  const struct {
    std::string_view operation;
    std::string_view rule;
    bool bind;
  } cases[] = {
      {R"({"kind":"save","rule":{"name":"a"}})", R"({"name":"a"})", false},
      // Only the exact key fills the flag.
      {R"({"kind":"save","rule":{},"bindSelectedShop":true})", "{}", false},
      {R"({"kind":"save","rule":null,"bindSelectedShops":true})", "null", true},
  };
  for (const auto& c : cases) {
    auto op = rule_operation_of(c.operation);
    ASSERT_TRUE(op.has_value()) << c.operation << ": " << op.error();
    // std::get throws if the variant holds another alternative, so this line also checks that
    // "save" selected Save.
    const auto& save = std::get<model::rule_op::Save>(*op);
    EXPECT_EQ(save.rule, desktop_core::json::Ordered(parse(c.rule))) << c.operation;
    EXPECT_EQ(save.bind_selected_shops, c.bind) << c.operation;
  }
  auto report = rule_operation_of(R"({"kind":"saveReport","plan":"anything"})");
  ASSERT_TRUE(report.has_value());
  // Ordered("anything") builds a JSON string from the characters directly, without parsing, so the
  // plan is the text itself and not an object.
  EXPECT_EQ(std::get<model::rule_op::SaveReport>(*report).plan, desktop_core::json::Ordered("anything"));
}

// The edges of the ranges are accepted: page takes 0 and 4294967295, and the refusal table has
// 4294967296 just beyond.
TEST(RuleOperationDecode, FieldsTakeTheirWholeRanges) {
  auto logs = rule_operation_of(R"({"kind":"logs","ruleId":"r","page":0})");
  ASSERT_TRUE(logs.has_value());
  EXPECT_EQ(std::get<model::rule_op::Logs>(*logs).rule_id, "r");
  EXPECT_EQ(std::get<model::rule_op::Logs>(*logs).page, 0u);

  // The version has to stay an unsigned 64-bit integer all the way. A signed type could not hold
  // this number, and a double would round it.
  auto toggle = rule_operation_of(R"({"kind":"toggleReport","id":"p","version":18446744073709551615,"enabled":false})");
  ASSERT_TRUE(toggle.has_value());
  EXPECT_EQ(std::get<model::rule_op::ToggleReport>(*toggle).version, UINT64_MAX);

  auto reports = rule_operation_of(R"({"kind":"reportLogs","planId":"p","page":4294967295})");
  ASSERT_TRUE(reports.has_value());
  EXPECT_EQ(std::get<model::rule_op::ReportLogs>(*reports).page, UINT32_MAX);

  auto list = rule_operation_of(R"({"kind":"list","platform":3})");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(std::get<model::rule_op::List>(*list).platform, 3);
}

}  // namespace
