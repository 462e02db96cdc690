// The Windows build end to end under the Windows backend: the real host on
// pipes serving the version-1 origin, the desktop lock against another
// handle's LockFileEx, and DPAPI behind the core's secret helpers.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <windows.h>

#include "desktop_core/secret.hpp"
#include "desktop_core/state.hpp"
#include "shopdesk/build_settings.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform_test::Peer;
using platform_test::TempDir;

// A private Local AppData for this test and the programs it starts (see
// scripts/wine-run.sh): the variable is inherited by child processes.
class PrivateLocalAppData {
 public:
  // The old value is copied before it is overwritten, because the pointer from getenv may not
  // survive a change to the environment. An object of this class must exist before a program is
  // started, since a child gets its environment at creation.
  PrivateLocalAppData() {
    const char* old = std::getenv(variable);
    if (old != nullptr) saved_ = old;
    _putenv_s(variable, dir_.path().string().c_str());
  }
  // Each object restores the variable once. A copy would restore it a second time, possibly while
  // the original is still in use.
  PrivateLocalAppData(const PrivateLocalAppData&) = delete;
  PrivateLocalAppData& operator=(const PrivateLocalAppData&) = delete;
  // _putenv_s with an empty string removes the variable, so one that was unset before is unset
  // again. The body runs before dir_ is destroyed, so the variable stops naming the folder first.
  ~PrivateLocalAppData() { _putenv_s(variable, saved_ ? saved_->c_str() : ""); }
  const fs::path& path() const { return dir_.path(); }

 private:
  static constexpr const char* variable = "SHOPDESK_TEST_LOCAL_APPDATA";
  TempDir dir_;
  // Empty means the variable was not set, which the destructor must be able to tell from a saved
  // value.
  std::optional<std::string> saved_;
};

// One frame out and one frame back. If the host ends instead of replying, the marker text is
// returned. It is not JSON, so a comparison fails visibly and json::parse throws.
std::string ask(Peer& host, const json& message) {
  host.write(platform_test::native_frame(message.dump()));
  return platform_test::next_frame_body(host).value_or("<output ended>");
}

// build/tests/native-host/this.exe -> build/native-host/zarn-temu-native-host.exe
fs::path host_program() {
  const fs::path build = platform::current_exe().value().parent_path().parent_path().parent_path();
  return build / "native-host" / "zarn-temu-native-host.exe";
}

// Each char is widened by itself, which is right only for ASCII text. The slash at the end is part
// of the origin as Chrome passes it to a native host.
std::wstring v1_origin() {
  const std::string origin = "chrome-extension://" + std::string(shopdesk::build::v1_extension_id) + "/";
  return std::wstring(origin.begin(), origin.end());
}

// The order matters: the private folder must be set before the host starts, and the first ping
// must come before the lock is taken, so that both answers to the same ping are seen.
TEST(HostWindows, V1RouteEndToEnd) {
  PrivateLocalAppData data;
  const auto state = desktop_core::state_database_path().value();
  EXPECT_EQ(state, data.path() / "com.zarn.shopdesk" / "state.sqlite3");

  Peer host(host_program(), v1_origin());
  const json ping{{"version", 1}, {"type", "ping"}, {"subjectId", "A"}};
  EXPECT_EQ(ask(host, ping), R"({"error":"请先启动桌面客户端","ok":false,"version":1})");
  // The probe made the lock file and left the lock free for the desktop.
  ASSERT_TRUE(fs::exists(state.parent_path() / "state.desktop.lock"));
  // The returned object keeps the lock until the test ends. The host is not restarted, so the
  // changed answer to the next ping shows that it looks at the lock again after its start.
  auto desktop = desktop_core::acquire_desktop_lock(state);
  ASSERT_TRUE(desktop) << desktop.error().debug();

  EXPECT_EQ(ask(host, ping), R"({"data":null,"ok":true,"version":1})");
  EXPECT_EQ(ask(host, {{"version", 1}, {"type", "claim"}, {"subjectId", "A"}}), R"({"data":null,"ok":true,"version":1})");

  // The row is added through a separate connection while the host runs, so the next claim must
  // find work that was not there for the previous one.
  auto db = desktop_core::connect_state_database(state).value();
  ASSERT_TRUE(db.exec("INSERT INTO task (subject_id, shop_id, status, attempt, created_at) "
                      "VALUES ('A', '测试店铺 A', 'pending', 0, 1)"));
  const json claimed = json::parse(ask(host, {{"version", 1}, {"type", "claim"}, {"subjectId", "A"}}));
  ASSERT_EQ(claimed["ok"], true) << claimed;
  // The database assigns the id, so it is taken from the reply. The row was inserted with attempt
  // 0, and the claim raises it to 1.
  const auto task_id = claimed["data"]["id"].get<std::int64_t>();
  const auto attempt = claimed["data"]["attempt"].get<std::int64_t>();
  EXPECT_EQ(attempt, 1);
  EXPECT_EQ(ask(host, {{"version", 1}, {"type", "complete"}, {"subjectId", "A"}, {"taskId", task_id},
                       {"attempt", attempt}, {"outcome", "succeeded"}}),
            R"({"data":null,"ok":true,"version":1})");
  // The refusal itself still carries version 1, whatever version the request named.
  EXPECT_EQ(ask(host, {{"version", 2}, {"type", "ping"}, {"subjectId", "A"}}),
            R"({"error":"协议版本不受支持","ok":false,"version":1})");

  host.close_stdin();
  // After its input ends the host must write nothing more, so the read has to find the end of
  // output before the exit code is checked.
  EXPECT_FALSE(platform_test::next_frame_body(host));
  EXPECT_EQ(host.exit_code(), 0u);
  auto status = db.prepare("SELECT status FROM task WHERE id = ?1").value();
  ASSERT_TRUE(status.bind(1, task_id));
  ASSERT_TRUE(status.step().value());
  EXPECT_EQ(status.column_text(0).value(), "succeeded");
}

TEST(HostWindows, DesktopLockRefusesAnotherHandlesLockFileEx) {
  PrivateLocalAppData data;
  const auto state = desktop_core::open_state_database(desktop_core::state_database_path().value()).value();
  auto desktop = desktop_core::acquire_desktop_lock(state.path);
  ASSERT_TRUE(desktop);

  const fs::path lock_path = desktop_core::desktop_lock_path(state.path);
  // The share flags let this second handle open the file, so the refusal below comes from the
  // byte-range lock and not from a sharing violation.
  HANDLE other = ::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  // A zeroed OVERLAPPED starts the range at offset 0, and the largest length makes it overlap
  // whichever bytes the desktop has locked. LOCKFILE_FAIL_IMMEDIATELY turns what would be an
  // endless wait into an error.
  OVERLAPPED whole{};
  EXPECT_FALSE(::LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0xFFFFFFFF, 0xFFFFFFFF, &whole));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
  ::CloseHandle(other);

  // The check also sees a lock held by its own process, and a second acquire there is refused as
  // well.
  EXPECT_TRUE(desktop_core::require_desktop_running(state.path));
  const auto second = desktop_core::acquire_desktop_lock(state.path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "桌面客户端已在运行");
}

TEST(HostWindows, DpapiSecretsRoundTripAndTamperingIsRefused) {
  const auto blob = desktop_core::protect_with_dpapi(std::string_view("toolbox-token")).value();
  EXPECT_EQ(desktop_core::unprotect_with_dpapi(blob).value(), "toolbox-token");
  // An empty secret is a valid one: it comes back as empty text, not as an error.
  EXPECT_EQ(desktop_core::unprotect_with_dpapi(desktop_core::protect_with_dpapi(std::string_view()).value()).value(), "");

  auto tampered = blob;
  // One flipped bit leaves the length as it was. DPAPI checks the integrity of its blobs, so the
  // call fails and does not return altered text.
  tampered.back() ^= 0x01;
  EXPECT_EQ(desktop_core::unprotect_with_dpapi(tampered).error(), "Windows 无法读取设备凭据，请重新授权。");
  // These two bytes never occur in UTF-8. Decryption succeeds here and the text check after it
  // refuses, which is why the message differs from the one above.
  const std::uint8_t not_utf8[] = {0xFF, 0xFE};
  const auto raw = desktop_core::protect_with_dpapi(std::span<const std::uint8_t>(not_utf8)).value();
  EXPECT_EQ(desktop_core::unprotect_with_dpapi(raw).error(), "设备凭据格式无效。");
}

}  // namespace
