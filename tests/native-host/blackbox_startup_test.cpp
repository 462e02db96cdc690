// How the host starts, what it refuses, and what it leaves in the data folder.
#include <set>
#include <utility>

#include "blackbox_fixture.hpp"

namespace blackbox {
namespace {

// An origin of nullopt starts the host without one, which has its own message; an empty string is
// an origin like any other unsupported one.
struct Refusal {
  std::string name;
  std::optional<std::string> origin;
  std::string stderr_text;
  // When false, the folder is not checked at all; it may exist or not.
  bool leaves_no_data_folder;
};

class HostRefusesToStart : public HostTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(HostRefusesToStart, ExitsWithTheErrorLine) {
  auto host = start_host(GetParam().origin);
  // The input is still open here, so the host has to exit by itself and not because its input
  // ended.
  EXPECT_EQ(host.wait(), 1);
  EXPECT_EQ(host.stderr_text(), GetParam().stderr_text);
  EXPECT_TRUE(host.output_ends());
  if (GetParam().leaves_no_data_folder) {
    EXPECT_FALSE(fs::exists(user.data_dir()));
  }
}

// The inner quotes are part of what the host prints.
const std::string unsupported = "Error: \"unsupported extension origin\"\n";

// Changes the whole origin, not just the id. The cast is needed because std::toupper is undefined
// for negative char values.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The near misses, one character short, one too many or in another case, show that an origin must
// match exactly.
INSTANTIATE_TEST_SUITE_P(
    Origins, HostRefusesToStart,
    ::testing::Values(Refusal{"NoArgument", std::nullopt, "Error: \"missing extension origin\"\n", true},
                      Refusal{"EmptyOrigin", "", unsupported, true},
                      Refusal{"UnknownId", peers::extension_origin(std::string(32, 'a')), unsupported, true},
                      Refusal{"V1IdInUpperCase", upper(v1_origin()), unsupported, true},
                      Refusal{"V1WithoutSlash", v1_origin().substr(0, v1_origin().size() - 1), unsupported, true},
                      Refusal{"V1WithTrailingText", v1_origin() + "x", unsupported, true},
                      // Refused like any unknown origin, but it may log why.
                      Refusal{"OfficialWithoutRegistration", official_origin(), unsupported, false}),
    ByName());

// The parameter holds the arguments passed in addition to the origin.
class V1HostWithoutDesktop : public HostTest, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(V1HostWithoutDesktop, AnswersNotRunningAndLeavesTheFullSchema) {
  auto host = start_host(v1_origin(), GetParam());
  ASSERT_TRUE(host.send(R"({"version":1,"type":"ping","subjectId":"A"})"));
  // Compared as raw bytes with the frame header included, which exchange() would not show. The
  // keys stand in sorted order, as the host must write them.
  auto expected = peers::encode_frame(R"({"error":"请先启动桌面客户端","ok":false,"version":1})");
  EXPECT_EQ(host.recv_bytes(expected.size()), expected);

  host.close_stdin();
  EXPECT_TRUE(host.output_ends());
  EXPECT_EQ(host.wait(), 0);
  EXPECT_EQ(host.stderr_text(), "");

  std::set<std::pair<std::string, std::string>> schema;
  // Leaves out SQLite's own objects, such as automatic indexes. Type and name are set for the
  // remaining rows, so both can be dereferenced.
  for (const auto& row : query(user.state_path(), "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite%'")) {
    schema.emplace(*row[0], *row[1]);
  }
  const std::pair<std::string, std::string> expected_schema[] = {
      {"table", "subject"},
      {"table", "task"},
      {"index", "task_lookup"},
      {"table", "desktop_connection"},
      {"table", "desktop_pairing"},
      {"table", "sales_task"},
      {"table", "desktop_dispatch_context"},
      {"table", "desktop_connection_profile"},
      {"table", "desktop_dispatch_port"},
      {"table", "desktop_dispatch_task"},
      {"trigger", "desktop_dispatch_context_removed"},
      {"trigger", "desktop_dispatch_context_added"},
      {"trigger", "desktop_dispatch_target_changed"},
      {"table", "desktop_plugin_query_port"},
      {"table", "desktop_plugin_query"},
      {"index", "desktop_plugin_query_profile"},
      {"index", "desktop_plugin_query_pending"},
  };
  // Looks up one item at a time, so a failure names what is missing. Objects beyond the list do
  // not fail the test, which is why the unwanted trigger needs its own check below.
  for (const auto& item : expected_schema) {
    EXPECT_TRUE(schema.contains(item)) << item.first << " " << item.second;
  }
  EXPECT_FALSE(schema.contains({"trigger", "desktop_dispatch_session_changed"}));

  // Both subjects are there after a single refused ping, and last_seen is still NULL for A
  // although the ping named it.
  EXPECT_EQ(query(user.state_path(), "SELECT id, name, shop_id, last_seen FROM subject ORDER BY id"),
            (std::vector<Row>{{"A", "测试主体 A", "测试店铺 A", std::nullopt},
                              {"B", "测试主体 B", "测试店铺 B", std::nullopt}}));

  EXPECT_FALSE(fs::exists(user.data_dir() / "logs"));
  // No desktop ran in this test, so the lock file comes from the host's own probe.
  EXPECT_TRUE(fs::is_regular_file(user.data_dir() / "state.desktop.lock"));
  // The mask drops the set-id and sticky bits; what is left must be exactly 0700, with no access
  // for group or others.
  EXPECT_EQ(fs::status(user.data_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// A vector has no name field for ByName to read, so the case name is derived from whether it is
// empty.
INSTANTIATE_TEST_SUITE_P(Arguments, V1HostWithoutDesktop,
                         ::testing::Values(std::vector<std::string>{},
                                           // Further arguments are ignored.
                                           std::vector<std::string>{"--parent-window=0"}),
                         [](const auto& arguments) { return arguments.param.empty() ? "OriginOnly" : "ExtraArgument"; });

}  // namespace
}  // namespace blackbox
