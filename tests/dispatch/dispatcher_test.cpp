/*
 * Passes raw message text to the native host's message handler and checks both the exact reply and
 * the rows left in the SQLite store. The base fixture keeps one context for all calls of a test,
 * so a session stored by one message is what later messages on connection c1 are judged against.
 * The pairing fixture builds on this: its setup stores a session for account acc, then requests
 * are inserted by SQL, offered through polls and answered through completions. The desktop is
 * stopped, or the connection aged, only after a session exists, so a refusal has that change as
 * its cause.
 */
#include <gtest/gtest.h>

#include "desktop_core/pairing.hpp"
#include "dispatch_rows.hpp"
#include "native_host/unregistered_route.hpp"
#include "same_second.hpp"

namespace dispatch_test {
namespace {

using desktop_core::json::Value;
namespace nh = native_host;

// Replies are compared as whole text, so key order and spacing count. This reply says version 2
// whatever version came in: a version 1 or version 256 message that matches no route gets it too.
const std::string unsupported = R"({"error":"协议版本或操作不受支持","ok":false,"version":2})";
const std::string malformed = R"({"error":"消息格式无效","ok":false,"version":2})";
const std::string session_ok = R"({"ok":true,"pairing":null,"version":2})";

// Both arguments are spliced in unescaped. A non-empty extra must start with a comma, and because
// it lands after shopId, a second shopId passed there is the last one in the object.
std::string session_message(const std::string& extra = "", const std::string& shop = "shop") {
  return R"({"version":2,"type":"session","accountId":"acc","accountLabel":"L","subjectId":"sub","shopId":")" + shop +
         "\"" + extra + "}";
}

class DispatcherTest : public RunningDesktopFixture {
 protected:
  // The bytes are viewed, not copied, so message must outlive the call. Path and connection are
  // set again on each call, while managed_profile_id keeps whatever the test last assigned.
  std::string handle(std::string_view message, const std::string& connection = "c1") {
    context_.state_path = store_.path;
    context_.connection_id = connection;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
    return nh::handle_unregistered_message({bytes, message.size()}, context_).dump();
  }
  // Gives the row of c1 as one JSON array: four texts, then 1 or 0 for a row in
  // desktop_dispatch_context, then the profile id or null. Comparing one string thus covers three
  // tables.
  std::string stored_session() {
    return text(
        "SELECT json_array(account_id,account_label,subject_id,shop_id,"
        "EXISTS(SELECT 1 FROM desktop_dispatch_context d WHERE d.connection=c.id),"
        "(SELECT profile_id FROM desktop_connection_profile p WHERE p.connection=c.id)) "
        "FROM desktop_connection c WHERE id='c1'");
  }
  nh::UnregisteredContext context_;
};

TEST_F(DispatcherTest, RoutesAndRefusals) {
  struct Case {
    const char* name;
    std::string message;
    std::string reply;
  };
  const std::string long_text(129, 's');
  // Repeated keys are treated by route. The last version picks the route, so 5 followed by 4 is
  // answered as version 4; a completion or claim that repeats a key it reads is refused; a poll
  // tolerates a repeated x. Version 3 and 5 messages may also be arrays with the version first,
  // but [1,2] is merely malformed.
  const std::vector<Case> cases = {
      {"a version 1 message", R"({"version":1,"type":"ping","subjectId":"A"})", unsupported},
      {"version 4.0 is not version 4", R"({"version":4.0,"type":"session"})", unsupported},
      {"version 2.0 is not a session", R"({"version":2.0,"type":"session","accountId":"a","accountLabel":"b","subjectId":"c","shopId":"d"})",
       unsupported},
      {"version as text", R"({"version":"2","type":"session"})", unsupported},
      {"no version", R"({"type":"session"})", unsupported},
      {"version 4 goes to the dispatch family", R"({"version":4,"type":"nothing"})",
       R"({"ok":false,"type":"dispatch_ack","version":4})"},
      {"an array", "[1,2]", malformed},
      {"not JSON", "session", malformed},
      {"trailing text", session_message() + "x", malformed},
      {"a key too many", session_message(R"(,"extra":1)"), R"({"error":"账号消息格式无效","ok":false,"version":2})"},
      {"a text of the wrong type", R"({"version":2,"type":"session","accountId":1,"accountLabel":"L","subjectId":"s","shopId":"p"})",
       R"({"error":"账号消息格式无效","ok":false,"version":2})"},
      {"a missing text", R"({"version":2,"type":"session","accountId":"a","accountLabel":"L","subjectId":"s"})",
       R"({"error":"账号消息格式无效","ok":false,"version":2})"},
      {"a shop of 129 bytes", session_message("", long_text), R"({"error":"账号消息长度超限","ok":false,"version":2})"},
      {"a completion with an extra key", R"({"version":3,"type":"pairing_complete","id":"p","pairingCode":null,"x":1})",
       unsupported},
      {"a completion naming a key twice", R"({"version":3,"type":"pairing_complete","id":"p","id":"q"})", unsupported},
      {"a completion of version 256", R"({"version":256,"type":"pairing_complete","id":"p"})", unsupported},
      {"a poll", R"({"version":3,"type":"pairing_poll","other":[1]})",
       R"({"ok":true,"pairing":null,"type":"pairing_poll","version":3})"},
      {"a completion of an unknown request", R"([3,"pairing_complete","p",null])",
       R"({"ok":false,"type":"pairing_complete","version":3})"},
      {"the route takes the last of a repeated version", R"({"version":5,"version":4,"type":"x"})",
       R"({"ok":false,"type":"dispatch_ack","version":4})"},
      {"a claim given as an array", R"([5,"browser_login_claim","t","u"])",
       R"({"ok":false,"type":"browser_login_claim","version":5})"},
      {"a claim naming a key twice", R"({"version":5,"type":"browser_login_claim","ticket":"t","loginUrl":"u","ticket":"t"})",
       R"({"error":"协议版本或操作不受支持","ok":false,"version":2})"},
      {"a poll ignores a repeat of a key it does not read", R"({"version":3,"type":"pairing_poll","x":1,"x":2})",
       R"({"ok":true,"pairing":null,"type":"pairing_poll","version":3})"},
  };
  for (const auto& c : cases) EXPECT_EQ(handle(c.message), c.reply) << c.name;
  // The cases share one store, so a single check at the end shows that no refused session, such as
  // the one with a 129-byte shop, left a row behind.
  EXPECT_EQ(count("desktop_connection"), 0);
}

// The cases run in order on the same connection, so each one overwrites the row of the one before
// and the count stays at 1. The null after the "managed" case also shows that an old profile is
// removed, and the 0 in the last case that the desktop dispatch mark is.
TEST_F(DispatcherTest, SessionMessageStoresTheSession) {
  struct Case {
    const char* name;
    std::string message;
    std::optional<std::string> managed_profile;
    std::string stored;
  };
  // An empty accountId has two meanings. With desktopDispatch false the other three texts are
  // blanked as well, although the message filled them; with true they are kept and the fifth
  // element becomes 1.
  const std::vector<Case> cases = {
      {"plain", session_message(), std::nullopt, R"(["acc","L","sub","shop",0,null])"},
      {"128 bytes pass", session_message("", std::string(128, 's')), std::nullopt,
       R"(["acc","L","sub",")" + std::string(128, 's') + R"(",0,null])"},
      {"the page's profile is replaced by the host's", session_message(R"(,"profileId":"page")"),
       "managed", R"(["acc","L","sub","shop",0,"managed"])"},
      {"no profile when the host has none", session_message(R"(,"profileId":"page")"), std::nullopt,
       R"(["acc","L","sub","shop",0,null])"},
      {"empty account without desktop dispatch empties the session",
       R"({"version":2,"type":"session","accountId":"","accountLabel":"L","subjectId":"sub","shopId":"shop","desktopDispatch":false})",
       std::nullopt, R"(["","","","",0,null])"},
      {"empty account with desktop dispatch is kept",
       R"({"version":2,"type":"session","accountId":"","accountLabel":"L","subjectId":"sub","shopId":"shop","desktopDispatch":true})",
       std::nullopt, R"(["","L","sub","shop",1,null])"},
      {"last of a duplicated key", session_message(R"(,"shopId":"second")"), std::nullopt,
       R"(["acc","L","sub","second",0,null])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned even when empty, because the context outlives the case and would otherwise still
    // hold "managed" in the next one.
    context_.managed_profile_id = c.managed_profile;
    EXPECT_EQ(handle(c.message), session_ok);
    EXPECT_EQ(count("desktop_connection"), 1);
    EXPECT_EQ(stored_session(), c.stored);
  }
}

// A port and an open task belong to the session they were made under. Repeating that session must
// leave both alone; changing only the shop removes the port and marks the task cancelled.
TEST_F(DispatcherTest, SessionWithAnotherShopDropsThePortAndCancelsTheOpenTask) {
  ASSERT_EQ(handle(session_message()), session_ok);
  ASSERT_EQ(handle(R"({"version":4,"type":"dispatch_ready","capabilities":["READ_SHOP_CONTEXT"]})"),
            R"({"ok":true,"type":"dispatch_ack","version":4})");
  add_task("c1", "t1", "{}");
  ASSERT_EQ(handle(session_message()), session_ok);
  EXPECT_EQ(count("desktop_dispatch_port"), 1) << "the same session again changes nothing";
  EXPECT_EQ(task_column("cancelled", "c1"), "0");
  ASSERT_EQ(handle(session_message("", "other")), session_ok);
  EXPECT_EQ(count("desktop_dispatch_port"), 0);
  EXPECT_EQ(task_column("cancelled", "c1"), "1");
}

// The request is inserted before the first session message, whose reply then already carries it
// because the accounts match. Once the desktop is stopped, a session gets an error without the
// request, while a poll answers ok false and still includes it.
TEST_F(DispatcherTest, DesktopStoppedFailsTheSessionButThePollStillReports) {
  exec(fmt::format(
      "INSERT INTO desktop_pairing(id,install_id,verifier_hash,base_url,account_id,expires_at) "
      "VALUES('p1','i1','h1','https://x','acc',{})",
      now() + 60));
  ASSERT_EQ(handle(session_message()),
            R"({"ok":true,"pairing":{"accountId":"acc","baseUrl":"https://x","id":"p1","installId":"i1","verifierHash":"h1"},"version":2})");
  stop_desktop();
  EXPECT_EQ(handle(session_message()), R"({"error":"请先启动桌面客户端","ok":false,"version":2})");
  EXPECT_EQ(handle(R"({"version":3,"type":"pairing_poll"})"),
            R"({"ok":false,"pairing":{"accountId":"acc","baseUrl":"https://x","id":"p1","installId":"i1","verifierHash":"h1"},"type":"pairing_poll","version":3})");
  EXPECT_EQ(handle(R"({"version":3,"type":"pairing_complete","id":"p1","pairingCode":null})"),
            R"({"ok":false,"type":"pairing_complete","version":3})");
  // A completion with a null code normally writes a failure text into this column, so a null here
  // shows that the refusal came before any write.
  EXPECT_EQ(text("SELECT error FROM desktop_pairing"), "<null>");
}

class PairingTest : public DispatcherTest {
 protected:
  // The base setup goes first because a session is accepted only while the desktop runs. A fatal
  // failure here makes GoogleTest skip the test body, so no pairing test runs without its session.
  void SetUp() override {
    DispatcherTest::SetUp();
    ASSERT_EQ(handle(session_message()), session_ok);
  }
  // An expires_in of 0 makes a request that has already expired. The install id is derived in SQL:
  // id p1 gives i-p1.
  void add_request(const std::string& id, const std::string& account = "acc", std::int64_t expires_in = 60) {
    exec(fmt::format(
        "INSERT INTO desktop_pairing(id,install_id,verifier_hash,base_url,account_id,expires_at) "
        "VALUES({0},'i-'||{0},'h','https://pair',{1},{2})",
        sql_text(id), sql_text(account), now() + expires_in));
  }
  std::string poll() { return handle(R"({"version":3,"type":"pairing_poll"})"); }
  // The code is inserted as raw JSON, so the caller brings its own quotes, or passes null or a
  // number. Doubled braces are fmt's way of writing a literal brace.
  std::string complete(const std::string& id, const std::string& code) {
    return handle(fmt::format(R"({{"version":3,"type":"pairing_complete","id":"{}","pairingCode":{}}})", id, code));
  }
  std::string row(const std::string& id) {
    return text(fmt::format("SELECT json_array(pairing_code,error) FROM desktop_pairing WHERE id={}", sql_text(id)));
  }
};

const std::string completed = R"({"ok":true,"type":"pairing_complete","version":3})";
const std::string refused = R"({"ok":false,"type":"pairing_complete","version":3})";
// 40 letters plus "z9-" make the 43 characters a code must have. The JSON quotes are part of the
// value, so it fits both the message and the text returned by row().
const std::string code_43 = fmt::format("\"{}z9-\"", std::string(40, 'A'));

// The request of another account and the expired one are present when p1 is offered, so the poll
// has to filter by both account and expiry rather than take whatever row exists.
TEST_F(PairingTest, OfferedToLiveConnectionsOfTheSameAccount) {
  EXPECT_EQ(poll(), R"({"ok":true,"pairing":null,"type":"pairing_poll","version":3})");
  add_request("other", "someone-else");
  add_request("expired", "acc", 0);
  add_request("p1");
  EXPECT_EQ(poll(),
            R"({"ok":true,"pairing":{"accountId":"acc","baseUrl":"https://pair","id":"p1","installId":"i-p1","verifierHash":"h"},"type":"pairing_poll","version":3})");
  // 90 s is the last age that still counts as live. If the clock moved on between the update and
  // the poll the age would be 91, hence the helper that keeps both in one second.
  const auto seen_90_s_ago = test_support::same_second([&](std::int64_t t) {
    exec(fmt::format("UPDATE desktop_connection SET last_seen={}", t - 90));
    return poll();
  });
  EXPECT_NE(seen_90_s_ago.find(R"("id":"p1")"), std::string::npos) << "seen 90 s ago";
  // No such care is needed here: one second more makes the age at least 91, and a clock tick only
  // adds to it.
  exec("UPDATE desktop_connection SET last_seen=last_seen-1");
  EXPECT_EQ(poll(), R"({"ok":true,"pairing":null,"type":"pairing_poll","version":3})") << "seen 91 s ago";
  EXPECT_EQ(complete("p1", code_43), refused) << "seen 91 s ago";
}

TEST_F(PairingTest, CompletionStoresOneCodeAndAcceptsItsRepeat) {
  add_request("p1");
  struct Case {
    const char* name;
    std::string code;
  };
  // The last two are 43 characters long, 42 letters plus one sign, so they fail on the character
  // and not on the length.
  const Case bad_codes[] = {
      {"42 characters", fmt::format("\"{}\"", std::string(42, 'a'))},
      {"44 characters", fmt::format("\"{}\"", std::string(44, 'a'))},
      {"a plus sign", fmt::format("\"{}+\"", std::string(42, 'a'))},
      {"padding", fmt::format("\"{}=\"", std::string(42, 'a'))},
  };
  for (const auto& c : bad_codes) EXPECT_EQ(complete("p1", c.code), refused) << c.name;
  EXPECT_EQ(complete("p1", "43"), unsupported) << "a code that is not a string is no completion";
  EXPECT_EQ(row("p1"), "[null,null]");
  EXPECT_EQ(complete("unknown", code_43), refused);
  EXPECT_EQ(complete("p1", code_43), completed);
  // Repeating the stored code is answered as success, so a sender that missed the first reply can
  // send again. A different code or a failure is refused and leaves the stored code as it was.
  EXPECT_EQ(complete("p1", code_43), completed) << "the same code again";
  const std::string other = fmt::format("\"{}\"", std::string(43, 'b'));
  EXPECT_EQ(complete("p1", other), refused);
  EXPECT_EQ(complete("p1", "null"), refused) << "a failure after the code";
  EXPECT_EQ(row("p1"), "[" + code_43 + ",null]");
  EXPECT_EQ(poll(), R"({"ok":true,"pairing":null,"type":"pairing_poll","version":3})");
}

// A null or absent code records a failure, which takes the request out of the polls but does not
// close it: a valid code sent later replaces the error. Once a code is stored, the reverse is
// refused.
TEST_F(PairingTest, AFailureStoresTheFixedTextAndMayStillBeOverwritten) {
  add_request("p1");
  // An array that is not recognised as a completion gets the reply for malformed input, whereas an
  // object with a wrong code type gets the unsupported one.
  EXPECT_EQ(handle(R"(["3","pairing_complete","p1",null])"), malformed) << "version as text: no completion";
  EXPECT_EQ(handle(R"([3,"pairing_complete","p1",null])"), completed);
  EXPECT_EQ(row("p1"), R"([null,"插件设备配对失败，请确认服务地址和Valtmoren登录后重试。"])");
  EXPECT_EQ(poll(), R"({"ok":true,"pairing":null,"type":"pairing_poll","version":3})");
  EXPECT_EQ(handle(R"({"version":3,"type":"pairing_complete","id":"p1"})"), completed) << "absent code";
  EXPECT_EQ(complete("p1", code_43), completed);
  EXPECT_EQ(row("p1"), "[" + code_43 + ",null]");
  // An expiry equal to the current second already counts as expired, and then even the code that
  // is stored is no longer accepted as a repeat.
  exec("UPDATE desktop_pairing SET expires_at=strftime('%s','now')");
  EXPECT_EQ(complete("p1", code_43), refused) << "expired";
}

TEST_F(PairingTest, AnotherAccountsRequestIsNeverCompleted) {
  add_request("p1", "someone-else");
  EXPECT_EQ(complete("p1", code_43), refused);
  EXPECT_EQ(row("p1"), "[null,null]");
}

}  // namespace
}  // namespace dispatch_test
