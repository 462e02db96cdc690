// The greeting origin: the host speaks first, unprompted, and then serves the
// connection like any other dispatcher origin.
#include <shopdesk/build_settings.hpp>

#include "blackbox_fixture.hpp"

namespace blackbox {
namespace {

std::string greeting_origin() { return peers::extension_origin(shopdesk::build::greeting_extension_id); }

using GreetingHostTest = HostTest;

TEST_F(GreetingHostTest, GreetingOriginIsGreetedBeforeItsFirstMessageThenServed) {
  auto lock = hold_lock();
  auto host = start_host(greeting_origin());

  // Nothing has been sent yet: the greeting does not wait for input.
  const auto greeting = host.recv();
  EXPECT_EQ(body_or_error(greeting), R"({"type":"test_message","version":4})");
  EXPECT_TRUE(greeting && peers::is_greeting(greeting->json));

  const json session = {{"version", 2},         {"type", "session"}, {"accountId", "acc"},
                        {"accountLabel", "标签"}, {"subjectId", "sub"}, {"shopId", "shop"}};
  EXPECT_EQ(exchange(host, session.dump()), R"({"ok":true,"pairing":null,"version":2})");
  EXPECT_EQ(query(user.state_path(), "SELECT account_id, subject_id, shop_id FROM desktop_connection"),
            (std::vector<Row>{{"acc", "sub", "shop"}}));

  // Greeted once: nothing more comes before the end.
  host.close_stdin();
  EXPECT_TRUE(host.output_ends());
  EXPECT_EQ(host.wait(), 0);
  EXPECT_EQ(host.stderr_text(), "");
  EXPECT_EQ(query(user.state_path(), "SELECT count(*) FROM desktop_connection"), (std::vector<Row>{{"0"}}));
}

}  // namespace
}  // namespace blackbox
