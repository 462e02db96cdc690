/*
 * Pins down how JSON text is read, written and inspected. Parsing goes through parse, which yields
 * a value written with sorted keys, or parse_ordered, which keeps field order; both report a
 * failure as either cut short or invalid. The writing tests compare exact bytes. The integer and
 * path tests run the same input through both document kinds, so the helpers must agree whichever
 * parser produced the value.
 */
#include "desktop_core/json.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

namespace {

using desktop_core::json::ParseErrorKind;
namespace json = desktop_core::json;

struct ParseCase {
  std::string text;
  bool refuse_duplicates;
  std::optional<ParseErrorKind> error;  // nullopt: parses
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, TellsEndOfInputFromInvalid) {
  const auto& c = GetParam();
  // The error is read in the streamed text below only when the expectation fails, which is when an
  // error exists to read.
  auto parsed = json::parse(c.text, {.refuse_duplicate_keys = c.refuse_duplicates});
  if (!c.error) {
    EXPECT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message;
  } else {
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().kind, *c.error) << c.text << ": " << parsed.error().message;
  }
}

// Input that stops too soon is Eof, even blank text or the half word tru, since more bytes could
// complete it. Input that no further bytes can repair is Invalid: a comma before the closing
// brace, a second document, a leading byte order mark, or the byte FF, which UTF-8 does not allow.
// Duplicates are judged within one object, nested ones included, so two array elements that both
// hold the key a still parse with the option on.
INSTANTIATE_TEST_SUITE_P(Cases, ParseTable,
                         ::testing::Values(ParseCase{"", false, ParseErrorKind::Eof},
                                           ParseCase{"  \n\t", false, ParseErrorKind::Eof},
                                           ParseCase{"{", false, ParseErrorKind::Eof},
                                           ParseCase{"{\"a\":1", false, ParseErrorKind::Eof},
                                           ParseCase{"[1,", false, ParseErrorKind::Eof},
                                           ParseCase{"\"abc", false, ParseErrorKind::Eof},
                                           ParseCase{"tru", false, ParseErrorKind::Eof},
                                           ParseCase{"{\"a\":1,}", false, ParseErrorKind::Invalid},
                                           ParseCase{"{}x", false, ParseErrorKind::Invalid},
                                           ParseCase{"{} {}", false, ParseErrorKind::Invalid},
                                           ParseCase{"\xEF\xBB\xBF{}", false, ParseErrorKind::Invalid},
                                           ParseCase{"\"\xFF\"", false, ParseErrorKind::Invalid},
                                           ParseCase{"{\"a\":1,\"a\":2}", true, ParseErrorKind::Invalid},
                                           ParseCase{"{\"a\":{\"b\":1,\"b\":1}}", true, ParseErrorKind::Invalid},
                                           ParseCase{"[{\"a\":1},{\"a\":1}]", true, std::nullopt},
                                           ParseCase{"{\"a\":1,\"a\":2}", false, std::nullopt},
                                           ParseCase{" {\"k\":[1,2.5,\"x\",null,true]} \n", true, std::nullopt}));

TEST(JsonParse, LastDuplicateWinsWhenAllowed) {
  // No options are passed, so this also fixes the default: duplicate keys are accepted and the
  // later value replaces the earlier one.
  auto v = json::parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["a"], 2);
}

TEST(JsonParse, NestingIsBounded) {
  // Builds depth opening brackets followed by as many closing ones, so nested(2) is [[]]. The text
  // is well formed at any depth, and only the depth can cause a refusal.
  const auto nested = [](int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); };
  EXPECT_TRUE(json::parse(nested(128)).has_value());
  // Deep input must come back as an ordinary Invalid error. A parser that recursed without a limit
  // could exhaust the stack on 100000 levels and end the whole test run.
  auto deep = json::parse(nested(100000));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, ParseErrorKind::Invalid);
}

TEST(JsonParse, AByteOrderMarkIsReadPastOnlyWhenAsked) {
  const std::string mark = "\xEF\xBB\xBF";
  auto read = json::parse(mark + R"({"a":1})", {.skip_byte_order_mark = true});
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ((*read)["a"], 1);
  // One mark is skipped at most, so the second one is still there when the document should start
  // and the parse fails.
  EXPECT_FALSE(json::parse(mark + mark + "{}", {.skip_byte_order_mark = true}).has_value());
  // Skipping the mark must not bypass the depth limit, and parse_ordered has to keep it too: 129
  // levels is one more than the 128 accepted above.
  const auto deep = json::parse_ordered(mark + std::string(129, '[') + std::string(129, ']'), {.skip_byte_order_mark = true});
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, ParseErrorKind::Invalid);
}

TEST(JsonWrite, SortedCompactRawUtf8) {
  json::Value v = {{"version", 1}, {"ok", false}, {"error", "请先启动桌面客户端"}, {"z", {{"b", "\"\\\n\x01"}, {"a", nullptr}}}};
  EXPECT_EQ(json::write(v), "{\"error\":\"请先启动桌面客户端\",\"ok\":false,\"version\":1,\"z\":{\"a\":null,\"b\":\"\\\"\\\\\\n\\u0001\"}}");
}

TEST(JsonWrite, SortsByBytesNotByLocale) {
  // In bytes, B is 42, a is 61, b is 62 and é starts with C3 (all hexadecimal), which gives the
  // order B, a, b, é. A locale's order could put the two letters b together or é before them.
  json::Value v = {{"b", 1}, {"B", 2}, {"é", 3}, {"a", 4}};
  EXPECT_EQ(json::write(v), R"({"B":2,"a":4,"b":1,"é":3})");
}

TEST(JsonWrite, OrderedKeepsFieldOrder) {
  json::Ordered v = json::Ordered::object();
  v["z"] = 1;
  v["a"] = 2;
  EXPECT_EQ(json::write(v), R"({"z":1,"a":2})");
}

TEST(JsonIntegers, OnlyWholeIntegersInRange) {
  struct Case {
    const char* text;
    std::int64_t min, max;
    bool expected;
  };
  constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
  constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
  // How the number is written matters, not just its value: 4.0 and 4e0 are refused though they
  // equal 4, and true does not pass for 1. Both bounds are inclusive, so 255 fits 0 to 255 and 256
  // does not. 9223372036854775808 is one above the int64 maximum and must be refused; wrapped to a
  // signed value it would become the minimum and wrongly fit.
  const Case cases[] = {
      {"4", 0, 255, true},          {"4.0", 0, 255, false},   {"4e0", 0, 255, false},
      {"\"4\"", 0, 255, false},     {"256", 0, 255, false},   {"-1", 0, 255, false},
      {"0", 0, 255, true},          {"255", 0, 255, true},    {"-9223372036854775808", i64min, i64max, true},
      {"9223372036854775807", i64min, i64max, true},          {"9223372036854775808", i64min, i64max, false},
      {"9007199254740991", 0, 9007199254740991, true},        {"9007199254740992", 0, 9007199254740991, false},
      {"true", 0, 1, false},        {"null", 0, 1, false},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(json::is_integer_in(*v, c.min, c.max), c.expected) << c.text;
    auto ordered = json::parse_ordered(c.text);
    ASSERT_TRUE(ordered.has_value()) << c.text;
    EXPECT_EQ(json::is_integer_in(*ordered, c.min, c.max), c.expected) << c.text;
  }
}

// A chain of keys reaches a member only through objects; at_path answers a
// JSON null where find_path finds nothing, and both point into the document.
TEST(JsonPaths, ReachMembersThroughObjectsOnly) {
  const auto text = R"({"n":3,"data":{"mallId":"7","list":[1],"none":null}})";
  const auto sorted = json::parse(text);
  const auto ordered = json::parse_ordered(text);
  ASSERT_TRUE(sorted.has_value());
  ASSERT_TRUE(ordered.has_value());
  // `found`: the member's compact text, or null when nothing is there.
  const auto check = [&](std::initializer_list<std::string_view> keys, const char* found) {
    const auto* in_sorted = json::find_path(*sorted, keys);
    ASSERT_EQ(in_sorted != nullptr, found != nullptr) << (found ? found : "nothing");
    if (in_sorted) {
      EXPECT_EQ(json::write(*in_sorted), found);
      // Addresses are compared, not values: at_path must return the very member inside the
      // document, so a copy with equal content would fail.
      EXPECT_EQ(&json::at_path(*sorted, keys), in_sorted);
    } else {
      EXPECT_TRUE(json::at_path(*sorted, keys).is_null());
    }
    const auto* in_ordered = json::find_path(*ordered, keys);
    ASSERT_EQ(in_ordered != nullptr, found != nullptr) << (found ? found : "nothing");
    if (in_ordered) {
      EXPECT_EQ(&json::at_path(*ordered, keys), in_ordered);
    }
  };
  // An empty chain of keys finds the document itself.
  check({}, R"({"data":{"list":[1],"mallId":"7","none":null},"n":3})");
  check({"data", "mallId"}, R"("7")");
  // A member that holds null is still found, so find_path returns a pointer to it. at_path alone
  // cannot tell this case from a missing member.
  check({"data", "none"}, "null");
  check({"data", "shopId"}, nullptr);
  // A key below a string, an array or a number finds nothing and raises no error; the key 0 is not
  // taken as an array index.
  check({"data", "mallId", "x"}, nullptr);
  check({"data", "list", "0"}, nullptr);
  check({"n", "x"}, nullptr);
  check({"missing"}, nullptr);
}

}  // namespace
