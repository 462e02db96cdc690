/*
 * Tests the records around a claimed task: the task itself, its time fields, shop lists, a
 * category query and the list of plugin connections that is written out. Most field cases for the
 * task start from one valid JSON literal and replace a single key, so a refusal can be traced to
 * that key. The time rules are tested first inside the task and then alone, with a wider table.
 * Nested and framed readers are checked for passing the inner message on unchanged.
 */
#include "model/task_records.hpp"

#include <string>
#include <vector>

#include "support.hpp"

namespace {

namespace json = desktop_core::json;
using model_test::error_of;
using model_test::parse;

// This is the valid baseline, and it has to agree with the expected record in the first test.
// scopeJson is a string that contains JSON, so its quotes are escaped once for the outer document
// and the field reads as {"days":1}.
constexpr std::string_view claimed_object =
    R"({"id":"t1","attemptId":"a1","profileId":"p1","platform":1,"mallId":"m1","subjectId":"s1",)"
    R"("action":"SYNC_OVERVIEW","scopeJson":"{\"days\":1}","deadline":1700000000,"leaseUntil":1700000100})";

// Assigning through the key replaces a member that exists and adds one that does not, which is how
// "accountId" gets in below. The value is JSON text, so a string must bring its own quotes. The
// baseline is parsed anew on every call, so changes do not carry over between cases.
json::Value claimed_with(std::string_view key, std::string_view value) {
  auto object = parse(claimed_object);
  object[std::string(key)] = parse(value);
  return object;
}

TEST(ClaimedTaskRead, ObjectAndArrayFormsGiveTheSameRecord) {
  const model::ClaimedTask expected{"t1", "a1", "p1", 1, "m1", "s1", "SYNC_OVERVIEW", R"({"days":1})",
                                    1700000000, 1700000100};
  auto object = model::read_claimed_task(parse(claimed_object));
  ASSERT_TRUE(object.has_value()) << object.error();
  EXPECT_EQ(*object, expected);

  // The array lists the ten fields in record order. Its last element is the text "1700000100"
  // where the object has a number, and both must give the same leaseUntil.
  auto array = model::read_claimed_task(
      parse(R"(["t1","a1","p1",1,"m1","s1","SYNC_OVERVIEW","{\"days\":1}",1700000000,"1700000100"])"));
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(*array, expected);

  // A key the record does not have is skipped.
  auto extra = model::read_claimed_task(claimed_with("accountId", R"("x")"));
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(*extra, expected);
}

// Missing fields are reported in record order: {} names id, and an object with id and attemptId
// names profileId, the next one. Arrays of 0, 9 and 11 elements are refused by length when the
// elements they do have are readable.
TEST(ClaimedTaskRead, WholeValueRefusals) {
  const model_test::ReadCase cases[] = {
      {"null", "invalid type: null, expected struct ClaimedTask"},
      {R"("t1")", R"(invalid type: string "t1", expected struct ClaimedTask)"},
      {"{}", "missing field `id`"},
      {R"(["t1","a1","p1",1,"m1","s1","SYNC_OVERVIEW","{}",1])",
       "invalid length 9, expected struct ClaimedTask with 10 elements"},
      {"[]", "invalid length 0, expected struct ClaimedTask with 10 elements"},
      {R"(["t1","a1","p1",1,"m1","s1","SYNC_OVERVIEW","{}",1,2,3])",
       "invalid length 11, expected struct ClaimedTask with 10 elements"},
      // A bad element ends reading before the length is judged.
      {R"([1,"a1","p1",1,"m1","s1","SYNC_OVERVIEW","{}",1,2,3])", "invalid type: integer `1`, expected a string"},
      {R"({"id":"t1","attemptId":"a1"})", "missing field `profileId`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(model::read_claimed_task(parse(c.input))), c.error) << c.input;
}

// Fields are checked for type and width, not for sense: platform 0 and a deadline of -5 both read.
// A scope given as an object is refused, because the record wants its text. The number 1.7e9 is
// whole but written as floating point, so it does not count as an integer. Refusals of leaseUntil
// use one fixed message that does not show the value.
TEST(ClaimedTaskRead, FieldRefusals) {
  const struct {
    std::string_view key;
    std::string_view value;
    std::string_view error;
  } cases[] = {
      {"id", "null", "invalid type: null, expected a string"},
      {"platform", "256", "invalid value: integer `256`, expected u8"},
      {"platform", "-1", "invalid value: integer `-1`, expected u8"},
      {"platform", "1.5", "invalid type: floating point `1.5`, expected u8"},
      {"platform", "0", ""},
      {"scopeJson", R"({"days":1})", "invalid type: map, expected a string"},
      // The deadline takes a JSON integer only; the lease also takes text.
      {"deadline", R"("1700000000")", R"(invalid type: string "1700000000", expected i64)"},
      {"deadline", "1.7e9", "invalid type: floating point `1700000000.0`, expected i64"},
      {"deadline", "-5", ""},
      {"leaseUntil", R"("1700000100")", ""},
      {"leaseUntil", R"("+1700000100")", ""},
      {"leaseUntil", R"("1700000100 ")", "时间字段无效"},
      {"leaseUntil", "null", "时间字段无效"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(model::read_claimed_task(claimed_with(c.key, c.value))), c.error) << c.key << "=" << c.value;
  }
}

// Text must be an optional single sign followed by decimal digits and nothing else, so "007" gives
// 7 while "+-1", " 1" and "1e3" are refused. Full-width digits do not count as digits. The i64
// minimum must read from text even though its digits without the sign, 9223372036854775808, are
// one too large for i64, so the sign has to be known when the range is judged.
TEST(TimeField, IntegersAndSignedDecimalTextOnly) {
  const struct {
    std::string_view json;
    // No value here means that the input must be refused.
    std::optional<std::int64_t> value;
  } cases[] = {
      {"0", 0},
      {"-5", -5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {R"("123")", 123},
      {R"("+123")", 123},
      {R"("-123")", -123},
      {R"("007")", 7},
      {R"("-9223372036854775808")", INT64_MIN},
      {R"("+9223372036854775807")", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {R"("9223372036854775808")", std::nullopt},
      {R"("-9223372036854775809")", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[]", std::nullopt},
      {"{}", std::nullopt},
      {R"("")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("-")", std::nullopt},
      {R"("+-1")", std::nullopt},
      {R"("--1")", std::nullopt},
      {R"(" 1")", std::nullopt},
      {R"("1 ")", std::nullopt},
      {R"("+ 1")", std::nullopt},
      {R"("1.0")", std::nullopt},
      {R"("1e3")", std::nullopt},
      {R"("1,000")", std::nullopt},
      {R"("0x10")", std::nullopt},
      {R"("１２")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = model::time_field_from_json(parse(c.json));
    if (c.value) {
      ASSERT_TRUE(read.has_value()) << c.json;
      EXPECT_EQ(*read, *c.value) << c.json;
    } else {
      // The same text is expected for a wrong type, bad syntax and overflow, so a caller cannot
      // tell these apart from the message.
      EXPECT_EQ(error_of(read), "时间字段无效") << c.json;
    }
  }
}

// A shop written as a pair has subjectId first and mallId second, so ["s1","m1"] matches an object
// with those two keys in either order. Both forms may stand in one list.
TEST(ShopListRead, ShopsAsObjectsOrPairs) {
  auto list = model::read_shop_list(parse(R"({"platform":1,"mallList":[["s1","m1"],{"mallId":"m2","subjectId":"s2"}]})"));
  ASSERT_TRUE(list.has_value()) << list.error();
  // The extra parentheses are needed because the preprocessor would otherwise split the macro
  // argument at the commas inside the braces.
  EXPECT_EQ(*list, (model::ShopList{1, {{"s1", "m1"}, {"s2", "m2"}}}));

  // The outer record has an array form too, platform first, and a list without shops is accepted.
  auto empty = model::read_shop_list(parse(R"([3,[]])"));
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(*empty, (model::ShopList{3, {}}));
}

// An error in a shop comes up as the shop reader gave it, so it names struct Shop and not
// ShopList. The list itself must be present and be an array; null does not stand for an empty one.
TEST(ShopListRead, Refusals) {
  const model_test::ReadCase cases[] = {
      {R"({"platform":1,"mallList":null})", "invalid type: null, expected a sequence"},
      {R"({"platform":1,"mallList":{}})", "invalid type: map, expected a sequence"},
      {R"({"platform":1})", "missing field `mallList`"},
      {R"({"platform":1,"mallList":[["s1"]]})", "invalid length 1, expected struct Shop with 2 elements"},
      {R"({"platform":1,"mallList":[["s1","m1","x"]]})", "invalid length 3, expected struct Shop with 2 elements"},
      {R"({"platform":1,"mallList":[{"subjectId":"s1"}]})", "missing field `mallId`"},
      {R"({"platform":1,"mallList":[5]})", "invalid type: integer `5`, expected struct Shop"},
      {"[1]", "invalid length 1, expected struct ShopList with 2 elements"},
      {"true", "invalid type: boolean `true`, expected struct ShopList"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(model::read_shop_list(parse(c.input))), c.error) << c.input;
  // read_shops takes the bare array, and a single shop object is not treated as a list of one.
  EXPECT_EQ(error_of(model::read_shops(parse(R"({"subjectId":"s","mallId":"m"})"))),
            "invalid type: map, expected a sequence");
}

// Reads the query as the command receives it, under the "query" key and in object or array form.
// parentCatId covers the full unsigned range: 0 and 18446744073709551615 read, -1 is out of range
// and "5" has the wrong type.
TEST(CategoryQueryRead, AsTheCommandArgument) {
  auto decode = [](std::string_view payload) {
    return json::required_argument(parse(payload), "query_temu_categories", "query", model::read_category_query);
  };
  auto query = decode(R"({"query":{"profileId":"p","mallId":"m","parentCatId":0}})");
  ASSERT_TRUE(query.has_value()) << query.error();
  EXPECT_EQ(*query, (model::CategoryQuery{"p", "m", 0}));
  auto array = decode(R"({"query":["p","m",18446744073709551615]})");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->parent_cat_id, UINT64_MAX);

  const model_test::ReadCase cases[] = {
      {"{}", "command query_temu_categories missing required key query"},
      {R"({"query":{"profileId":"p","mallId":"m","parentCatId":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"query":{"profileId":"p","mallId":"m","parentCatId":"5"}})", R"(invalid type: string "5", expected u64)"},
      {R"({"query":{"profileId":"p","parentCatId":5}})", "missing field `mallId`"},
      {R"({"query":["p","m"]})", "invalid length 2, expected struct CategoryQuery with 3 elements"},
      {R"({"query":null})", "invalid type: null, expected struct CategoryQuery"},
  };
  // The table holds inner reasons, and the frame is added here. This includes the missing-key row,
  // whose own text names the command a second time.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(decode(c.input)),
              "invalid args `query` for command `query_temu_categories`: " + std::string(c.error))
        << c.input;
  }
}

// The second target has no capabilities and must still write "capabilities":[], so whoever reads
// the JSON can loop over it without checking for null or a missing key. A platform of 0 is written
// like any other number.
TEST(PluginConnectionInfoWrite, EveryKeyInOrderAndCapabilitiesAlwaysAnArray) {
  const std::vector<model::PluginConnectionInfo> targets{
      {"p1", 1, "m1", "s1", "c1", {"SYNC_OVERVIEW", "UPLOAD_COMPLIANCE"}},
      {"p2", 0, "m2", "s2", "c2", {}},
  };
  EXPECT_EQ(json::write(model::to_json(std::span<const model::PluginConnectionInfo>(targets))),
            R"([{"profileId":"p1","platform":1,"mallId":"m1","subjectId":"s1","connectionId":"c1","capabilities":["SYNC_OVERVIEW","UPLOAD_COMPLIANCE"]},)"
            R"({"profileId":"p2","platform":0,"mallId":"m2","subjectId":"s2","connectionId":"c2","capabilities":[]}])");
  // A default-constructed span has no elements and a null data pointer, and the result must be an
  // empty array, not null.
  EXPECT_EQ(json::write(model::to_json(std::span<const model::PluginConnectionInfo>())), "[]");
}

}  // namespace
