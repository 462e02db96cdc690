// The frame boundaries of the host's input: what is served, and which input
// ends the connection with an error while everything stored stays.
#include "blackbox_fixture.hpp"

namespace blackbox {
namespace {

TEST_F(HostTest, InputClosedAtOnceEndsCleanly) {
  auto host = start_host();
  host.close_stdin();
  EXPECT_TRUE(host.output_ends());
  EXPECT_EQ(host.wait(), 0);
  EXPECT_EQ(host.stderr_text(), "");
}

TEST_F(HostTest, LargestFrameIsServed) {
  std::string request = R"({"version":1,"type":"ping","subjectId":"A","pad":""})";
  request.insert(request.size() - 2, 1'048'576 - request.size(), 'x');
  ASSERT_EQ(request.size(), 1'048'576u);
  auto host = start_host();
  EXPECT_EQ(exchange(host, request), error_reply("请先启动桌面客户端"));
  host.close_stdin();
  EXPECT_EQ(host.wait(), 0);
}

// No smaller reply can stand for a reply too large for the browser, so the
// loop ends on it as on any failed write.
TEST_F(HostTest, ReplyTooLargeToWriteEndsTheConnectionWithAnError) {
  auto holder = hold_lock();
  create_task("A");
  execute(user.state_path(), "UPDATE task SET shop_id=hex(zeroblob(524288))");
  auto host = start_host();
  ASSERT_TRUE(host.send(R"({"version":1,"type":"claim","subjectId":"A"})"));
  EXPECT_TRUE(host.output_ends()) << "the host answered: " << host.process().unread_stdout().size() << " bytes";
  EXPECT_EQ(host.wait(), 1);
  const auto errors = host.stderr_text();
  EXPECT_TRUE(errors.starts_with("Error: ")) << errors;
  EXPECT_NE(errors.find("native message too large"), std::string::npos) << errors;
}

struct BrokenInput {
  std::string name;
  std::string bytes;      // sent after a served exchange
  bool then_close;        // the host needs the end of input to see the fault
  std::string diagnosis;  // part of the stderr line
};

class HostEndsOnBrokenInput : public HostTest, public ::testing::WithParamInterface<BrokenInput> {};

TEST_P(HostEndsOnBrokenInput, ExitsWithAnErrorAndKeepsStoredRows) {
  auto holder = hold_lock();
  create_task("A");
  create_task("B");
  auto host = start_host();
  ASSERT_EQ(json::parse(exchange(host, R"({"version":1,"type":"claim","subjectId":"A"})"))["ok"], true);
  auto stored = query(user.state_path(), "SELECT * FROM task ORDER BY id");
  auto subjects = query(user.state_path(), "SELECT * FROM subject ORDER BY id");

  ASSERT_TRUE(host.send_raw(GetParam().bytes));
  if (GetParam().then_close) host.close_stdin();

  EXPECT_TRUE(host.output_ends()) << "the host answered: " << host.process().unread_stdout();
  EXPECT_EQ(host.wait(), 1);
  auto errors = host.stderr_text();
  EXPECT_TRUE(errors.starts_with("Error: ")) << errors;
  EXPECT_TRUE(errors.ends_with("\n")) << errors;
  EXPECT_NE(errors.find(GetParam().diagnosis), std::string::npos) << errors;
  EXPECT_EQ(query(user.state_path(), "SELECT * FROM task ORDER BY id"), stored);
  EXPECT_EQ(query(user.state_path(), "SELECT * FROM subject ORDER BY id"), subjects);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Frames, HostEndsOnBrokenInput,
    ::testing::Values(BrokenInput{"ZeroLength", "\0\0\0\0"s, false, "invalid native message size"},
                      // The body is never waited for: the length alone is refused.
                      BrokenInput{"OneOverTheLimit", "\x01\x00\x10\x00"s, false, "invalid native message size"},
                      BrokenInput{"LengthOfFourGigabytes", "\xff\xff\xff\xff"s, false, "invalid native message size"},
                      BrokenInput{"HeaderCutShort", "\x05\x00"s, true, "UnexpectedEof"},
                      BrokenInput{"BodyCutShort", "\x0a\x00\x00\x00{\"v"s, true, "UnexpectedEof"}),
    ByName());

}  // namespace
}  // namespace blackbox
