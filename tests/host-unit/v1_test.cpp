/*
 * Feeds raw message bytes to the version 1 handler and compares the exact JSON text of its
 * replies. The tests follow the handler's order of checks: a message must decode, then carry a
 * supported version, and only then does it matter whether the desktop lock is held. Without that
 * lock a good message gets the reply asking to start the desktop client, which the first two tests
 * use as the sign that decoding passed. The last test holds the lock and takes one task from
 * creation through claim to completion.
 */
#include "native_host/v1.hpp"

#include "desktop_core/session.hpp"

#include <gtest/gtest.h>

#include "temp_state.hpp"

namespace {

namespace json = desktop_core::json;

class V1Messages : public test_support::StateFixture {
 protected:
  // The handler gets a view of the message's own bytes, so nothing is copied on the way in, and
  // the path of the fixture's store.
  std::string reply(const std::string& message) {
    return json::write(native_host::handle_v1_message(
        std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()), store_.path));
  }
};

TEST_F(V1Messages, DecodingAndVersionComeBeforeTheDesktopCheck) {
  // No lock is held here, so the three possible replies tell how far a message came. 0 and 2
  // decode as versions but are unsupported, while 256, "1" and 1.0 do not decode as a version. A
  // ping may carry a taskId of the wrong type, but a completion needs a known outcome.
  const std::pair<const char*, const char*> cases[] = {
      {"not json", R"({"error":"消息格式无效","ok":false,"version":1})"},
      {R"([1,"ping","A"])", R"({"error":"消息格式无效","ok":false,"version":1})"},
      {R"({"version":1,"type":"ping"})", R"({"error":"消息格式无效","ok":false,"version":1})"},
      {R"({"version":1,"type":"pong","subjectId":"A"})", R"({"error":"消息格式无效","ok":false,"version":1})"},
      {R"({"version":"1","type":"ping","subjectId":"A"})", R"({"error":"消息格式无效","ok":false,"version":1})"},
      {R"({"version":256,"type":"ping","subjectId":"A"})", R"({"error":"消息格式无效","ok":false,"version":1})"},
      {R"({"version":1.0,"type":"ping","subjectId":"A"})", R"({"error":"消息格式无效","ok":false,"version":1})"},
      {R"({"version":1,"type":"ping","subjectId":"A","subjectId":"B"})", R"({"error":"消息格式无效","ok":false,"version":1})"},
      {R"({"version":1,"type":"complete","subjectId":"A","taskId":1,"attempt":1})", R"({"error":"消息格式无效","ok":false,"version":1})"},
      {R"({"version":1,"type":"complete","subjectId":"A","taskId":1,"attempt":1,"outcome":"done"})", R"({"error":"消息格式无效","ok":false,"version":1})"},
      {R"({"version":2,"type":"ping","subjectId":"A"})", R"({"error":"协议版本不受支持","ok":false,"version":1})"},
      {R"({"version":0,"type":"claim","subjectId":"A"})", R"({"error":"协议版本不受支持","ok":false,"version":1})"},
      {R"({"version":1,"type":"ping","subjectId":"A"})", R"({"error":"请先启动桌面客户端","ok":false,"version":1})"},
      {R"({"version":1,"type":"ping","subjectId":"A","taskId":"x","extra":[1]})", R"({"error":"请先启动桌面客户端","ok":false,"version":1})"},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(reply(message), expected) << message;
}

// A repeated key refuses the message only when the reader of its type reads
// that key; the task fields are read by a completion only.
TEST_F(V1Messages, RepeatedKeysCountWhereTheyAreRead) {
  const std::string running = R"({"error":"请先启动桌面客户端","ok":false,"version":1})";
  const std::string malformed = R"({"error":"消息格式无效","ok":false,"version":1})";
  // The pairs refer to the two strings above, which must live as long as the table. Repeats nested
  // inside the unread x pass as well.
  const std::pair<const char*, const std::string&> cases[] = {
      {R"({"version":1,"type":"ping","subjectId":"A","x":1,"x":2})", running},
      {R"({"version":1,"type":"ping","subjectId":"A","x":{"a":1,"a":2}})", running},
      {R"({"version":1,"type":"claim","subjectId":"A","taskId":1,"taskId":2})", running},
      {R"({"version":1,"type":"ping","type":"ping","subjectId":"A"})", malformed},
      {R"({"version":1,"version":1,"type":"ping","subjectId":"A"})", malformed},
      {R"({"version":1,"type":"complete","subjectId":"A","taskId":1,"attempt":1,"attempt":1,"outcome":"failed"})",
       malformed},
      {R"({"version":1,"type":"complete","subjectId":"A","taskId":1,"attempt":1,"outcome":"failed","x":[{"b":0,"b":1}]})",
       running},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(reply(message), expected) << message;
}

TEST_F(V1Messages, ClaimAndCompleteWhileTheDesktopRuns) {
  // Must stay in scope to the end of the test: once released, the requests below would be answered
  // as if no desktop ran.
  auto lock = desktop_core::acquire_desktop_lock(store_.path);
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE(desktop_core::create_task(store_, "A").has_value());
  EXPECT_EQ(reply(R"({"version":1,"type":"ping","subjectId":"A"})"), R"({"data":null,"ok":true,"version":1})");
  // The creation time differs from run to run, so the expected text takes it from the row itself.
  const auto created = scalar("SELECT created_at FROM task WHERE id=1");
  EXPECT_EQ(reply(R"({"version":1,"type":"claim","subjectId":"A"})"),
            R"({"data":{"attempt":1,"createdAt":)" + std::to_string(created) +
                R"(,"id":1,"shopId":"测试店铺 A","status":"running","subjectId":"A"},"ok":true,"version":1})");
  // The only task is already running, so there is nothing to claim; that is a success with null
  // data, not an error.
  EXPECT_EQ(reply(R"({"version":1,"type":"claim","subjectId":"A"})"), R"({"data":null,"ok":true,"version":1})");
  EXPECT_EQ(reply(R"({"version":1,"type":"complete","subjectId":"A","taskId":1,"attempt":1,"outcome":"succeeded"})"),
            R"({"data":null,"ok":true,"version":1})");
  // Attempt 1 ended with the completion above, so a second report for it is refused and the stored
  // status stays succeeded.
  EXPECT_EQ(reply(R"({"version":1,"type":"complete","subjectId":"A","taskId":1,"attempt":1,"outcome":"failed"})"),
            R"({"error":"任务不存在、归属不符或领取已失效","ok":false,"version":1})");
  EXPECT_EQ(reply(R"({"version":1,"type":"claim","subjectId":"Q"})"), R"({"error":"未知主体","ok":false,"version":1})");
  EXPECT_EQ(text("SELECT status FROM task WHERE id=1"), "succeeded");
}

}  // namespace
