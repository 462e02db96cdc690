/*
 * Pins the rules and wording of the JSON decoding layer: how a found value is named, how expected
 * names are listed, how integer widths are checked and how argument errors are framed. Records are
 * read through two readers for the same struct, one refusing unknown keys and one skipping them. A
 * reader accepts a parsed value or a document from parse_document, and the document keeps its
 * top-level members as a list, so a repeated key can still be noticed. The texts are compared
 * exactly, so a change of wording shows up here first.
 */
#include "desktop_core/json_decode.hpp"

#include <array>
#include <cstdint>

#include "support.hpp"

namespace {

namespace json = desktop_core::json;
using model_test::error_of;
using model_test::parse;

TEST(JsonDecodeDescribe, FoundValuesAreNamedAsTheReaderFamilyDoes) {
  const struct {
    std::string_view json;
    std::string_view described;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"1.0", "floating point `1.0`"},
      {"4e0", "floating point `4.0`"},
      {"-2.5", "floating point `-2.5`"},
      {"-0.0", "floating point `-0.0`"},
      {"1e15", "floating point `1000000000000000.0`"},
      {"1e16", "floating point `1e16`"},
      {"1.2345e30", "floating point `1.2345e30`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {"123456.789", "floating point `123456.789`"},
      {"0.001", "floating point `0.001`"},
      {"0.00001", "floating point `0.00001`"},
      {"0.000001", "floating point `1e-6`"},
      {"1.5e-7", "floating point `1.5e-7`"},
      {R"("abc")", R"(string "abc")"},
      {R"("a\"b\\c\n\t")", R"(string "a\"b\\c\n\t")"},
      {R"("\u0001\u007f")", R"(string "\u{1}\u{7f}")"},
      {R"("店铺")", R"(string "店铺")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::describe(parse(c.json)), c.described) << c.json;
}

// One name stands alone, two are joined with "or", and three become a comma list after "one of".
// Unknown fields share this wording with unknown variants.
TEST(JsonDecodeNames, ListsReadLikeSentences) {
  constexpr std::array<std::string_view, 1> one{"a"};
  constexpr std::array<std::string_view, 2> two{"a", "b"};
  constexpr std::array<std::string_view, 3> three{"a", "b", "c"};
  EXPECT_EQ(json::unknown_variant("x", one), "unknown variant `x`, expected `a`");
  EXPECT_EQ(json::unknown_variant("x", two), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(json::unknown_variant("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(json::unknown_field("x", two), "unknown field `x`, expected `a` or `b`");
}

TEST(JsonDecodeIntegers, RangeAndTypeAreCheckedPerWidth) {
  // A plain function pointer is enough because the adapters capture nothing and so convert to it.
  // json::read_u64 already has this signature and goes into the table directly.
  struct Case {
    std::string_view json;
    json::Decoded<std::uint64_t> (*read)(const json::Value&);
    std::string_view error;
  };
  // One adapter per width so that one table holds them all.
  auto u8 = [](const json::Value& v) -> json::Decoded<std::uint64_t> {
    auto r = json::read_u8(v);
    if (!r) return std::unexpected(r.error());
    return *r;
  };
  auto u32 = [](const json::Value& v) -> json::Decoded<std::uint64_t> {
    auto r = json::read_u32(v);
    if (!r) return std::unexpected(r.error());
    return *r;
  };
  // The cast turns a negative number into its value modulo 2^64, so the i64 minimum becomes
  // 9223372036854775808. The table compares error texts alone, so this value is not looked at.
  auto i64 = [](const json::Value& v) -> json::Decoded<std::uint64_t> {
    auto r = json::read_i64(v);
    if (!r) return std::unexpected(r.error());
    return static_cast<std::uint64_t>(*r);
  };
  // An integer outside the width is an invalid value; anything that is not an integer is an
  // invalid type. So 9223372036854775808, which still fits u64, is a range error for i64, while
  // 18446744073709551616 is already floating point when read_u64 gets it and is a type error.
  const Case cases[] = {
      {"255", u8, ""},
      {"256", u8, "invalid value: integer `256`, expected u8"},
      {"-1", u8, "invalid value: integer `-1`, expected u8"},
      {"1.0", u8, "invalid type: floating point `1.0`, expected u8"},
      {R"("1")", u8, R"(invalid type: string "1", expected u8)"},
      {"4294967295", u32, ""},
      {"4294967296", u32, "invalid value: integer `4294967296`, expected u32"},
      {"18446744073709551615", json::read_u64, ""},
      {"18446744073709551616", json::read_u64, "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"-9223372036854775808", i64, ""},
      {"9223372036854775807", i64, ""},
      {"9223372036854775808", i64, "invalid value: integer `9223372036854775808`, expected i64"},
      {"null", i64, "invalid type: null, expected i64"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.read(parse(c.json))), c.error) << c.json;
}

struct Pair {
  std::string a;
  std::int64_t b = 0;
};

// Each entry ties a key to a member and the function that reads it. The names appear in messages
// in this order, as in "expected `a` or `b`".
constexpr json::RecordReader strict_pair("Pair", std::array{
    json::Field<Pair>{{"a"}, json::into<&Pair::a, json::read_string>},
    json::Field<Pair>{{"b"}, json::into<&Pair::b, json::read_i64>},
}, json::UnknownFields::Refuse);

// Leaving out the last argument makes the reader skip keys it does not know, which the repeated
// "z" case below relies on.
constexpr json::RecordReader lenient_pair("Pair", std::array{
    json::Field<Pair>{{"a"}, json::into<&Pair::a, json::read_string>},
    json::Field<Pair>{{"b"}, json::into<&Pair::b, json::read_i64>},
});

TEST(JsonDecodeRecords, RefusingRecordNamesItsFields) {
  EXPECT_EQ(error_of(strict_pair.read(parse(R"({"a":"x","c":1,"b":2})"))), "unknown field `c`, expected `a` or `b`");
  EXPECT_EQ(error_of(strict_pair.read(parse(R"({"a":"x","b":2})"))), "");
}

// Members stay in text order with repeats included: "a" is held at index 0 as an array and again
// at index 2 as a string, which makes four members in all. Nested arrays and objects arrive as
// ordinary parsed values.
TEST(JsonDecodeDocument, KeepsTopLevelMembersAsWritten) {
  auto document = json::parse_document(R"({"a":[1,{"b":2}],"c":{"d":[3]},"a":"s", "e":null})");
  ASSERT_TRUE(document.has_value());
  ASSERT_EQ(document->members.size(), 4u);
  EXPECT_EQ(document->members[0].first, "a");
  EXPECT_EQ(document->members[0].second, parse(R"([1,{"b":2}])"));
  EXPECT_EQ(document->members[1].first, "c");
  EXPECT_EQ(document->members[1].second, parse(R"({"d":[3]})"));
  EXPECT_EQ(document->members[2].first, "a");
  EXPECT_EQ(document->members[2].second, parse(R"("s")"));
  EXPECT_EQ(document->members[3].second, parse("null"));
}

TEST(JsonDecodeDocument, RepeatedFieldIsRefusedOnlyAtTopLevelAndAfterItsFirstValueReads) {
  const model_test::ReadCase cases[] = {
      {R"({"a":"x","b":1,"a":"y"})", "duplicate field `a`"},
      // The first value is read before the repeat is seen.
      {R"({"a":5,"a":"y","b":1})", "invalid type: integer `5`, expected a string"},
      // Keys outside the record and keys of nested objects may repeat.
      {R"({"z":1,"z":2,"a":"x","b":1})", ""},
      {R"({"n":{"x":1,"x":2},"a":"x","b":1})", ""},
      {R"(["x",1])", ""},
  };
  for (const auto& c : cases) {
    // The case is read from a document because both "a" members must reach the reader for the
    // repeat to be refused. An array text such as ["x",1] takes the same route, filling a and b by
    // position.
    auto document = json::parse_document(c.input);
    ASSERT_TRUE(document.has_value()) << c.input;
    EXPECT_EQ(error_of(lenient_pair.read(*document)), c.error) << c.input;
  }
}

// Space, tab, carriage return and line feed may follow the value. A second value, a leading byte
// order mark, an unfinished object and blank text are refused.
TEST(JsonDecodeDocument, TextMustHoldOneValueAndOnlyWhiteSpaceAfterIt) {
  EXPECT_TRUE(json::parse_document("{\"a\":1} \t\r\n").has_value());
  const std::string_view bad[] = {"", "  ", "{\"a\":1} x", "{\"a\":1}{}", "\xEF\xBB\xBF{}", "{\"a\":"};
  for (auto text : bad) EXPECT_FALSE(json::parse_document(text).has_value()) << text;
}

// The two wrappers differ on null. The required form hands it to the reader, which reports a type
// error, while the optional form treats it like a missing key. Once a real value is present both
// behave alike, so -1 fails with the same frame around the reader's message.
TEST(JsonDecodeArguments, RequiredAndOptionalArgumentsUseTheCommandFrame) {
  auto read = [](const json::Value& v) { return json::read_u8(v); };
  EXPECT_EQ(error_of(json::required_argument(parse("{}"), "cmd", "n", read)),
            "invalid args `n` for command `cmd`: command cmd missing required key n");
  EXPECT_EQ(error_of(json::required_argument(parse(R"({"n":null})"), "cmd", "n", read)),
            "invalid args `n` for command `cmd`: invalid type: null, expected u8");
  EXPECT_EQ(*json::required_argument(parse(R"({"n":7})"), "cmd", "n", read), 7);

  EXPECT_EQ(*json::optional_argument(parse("{}"), "cmd", "n", read), std::nullopt);
  EXPECT_EQ(*json::optional_argument(parse(R"({"n":null})"), "cmd", "n", read), std::nullopt);
  EXPECT_EQ(error_of(json::optional_argument(parse(R"({"n":-1})"), "cmd", "n", read)),
            "invalid args `n` for command `cmd`: invalid value: integer `-1`, expected u8");
}

}  // namespace
