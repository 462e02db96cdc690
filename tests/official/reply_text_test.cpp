// What the session's log lines show of the extension's messages: only
// filtered values ever reach the log.
#include <gtest/gtest.h>

#include "native_host/registered_route.hpp"

namespace {

using desktop_core::json::Value;

// A code found in the table wins even over a true ok flag, as the SYNC_FAILED row shows. Otherwise
// a true ok gives "OK" and anything else "UNRECOGNIZED", so a reply's own unknown text is not
// echoed.
TEST(ReplyText, ErrorCodeComesFromTheTableOrTheOkFlag) {
  struct Case {
    const char* name;
    Value reply;
    std::string_view code;
  };
  // The match is exact: "mall_mismatch" is not the known "MALL_MISMATCH". The text "true" does not
  // count as the flag either.
  const Case cases[] = {
      {"known code", {{"ok", false}, {"error", {{"code", "MALL_MISMATCH"}}}}, "MALL_MISMATCH"},
      {"known code beside ok", {{"ok", true}, {"error", {{"code", "SYNC_FAILED"}}}}, "SYNC_FAILED"},
      {"unknown code, ok false", {{"ok", false}, {"error", {{"code", "PREFILL_FAILED"}}}}, "UNRECOGNIZED"},
      {"unknown code, ok true", {{"ok", true}, {"error", {{"code", "NEW"}}}}, "OK"},
      {"code in another case", {{"ok", false}, {"error", {{"code", "mall_mismatch"}}}}, "UNRECOGNIZED"},
      {"no ok", {{"data", Value::object()}}, "UNRECOGNIZED"},
      {"ok as a text", {{"ok", "true"}}, "UNRECOGNIZED"},
      {"not an object", Value::array({1}), "UNRECOGNIZED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(native_host::official_error_code(c.reply), c.code);
  }
}

TEST(ReplyText, RequestIdIsShownOnlyAsAUuid) {
  const std::string uuid = "0B6E4A0C-2f7d-4d5e-9a1b-3c4d5e6f7a8b";
  struct Case {
    const char* name;
    Value message;
    std::string shown;
  };
  // Two bad ids are 36 characters long, like a real UUID, so a length check alone would fail here:
  // one ends in a line break, the other has 0 where each hyphen belongs.
  const Case cases[] = {
      {"uuid", {{"requestId", uuid}}, uuid},
      {"plain id", {{"requestId", "q-1"}}, "-"},
      {"uuid with a line break", {{"requestId", uuid.substr(0, 35) + "\n"}}, "-"},
      {"uuid without hyphens", {{"requestId", "0b6e4a0c02f7d04d5e09a1b03c4d5e6f7a8b"}}, "-"},
      {"number", {{"requestId", 7}}, "-"},
      {"missing", Value::object(), "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(native_host::log_request_id(c.message), c.shown);
  }
}

// The connection is kept but escaped, so its quote, backslash and line break cannot split the log
// line. The profile "p 1" becomes "-" instead.
TEST(ReplyText, SessionPrefixQuotesTheConnectionAndFiltersTheProfile) {
  EXPECT_EQ(native_host::session_line("6f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c88", "12-a\"b\\c\n", "edge", "event=x"),
            R"(profile=6f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c88 connection="12-a\"b\\c\n" browser=edge event=x)");
  EXPECT_EQ(native_host::session_line("p 1", "c", "chrome", "event=x"), R"(profile=- connection="c" browser=chrome event=x)");
}

}  // namespace
