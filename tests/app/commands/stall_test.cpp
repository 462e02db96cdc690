// A body that waits on a database holds nothing the command interface
// needs. While a connection of the test keeps browser-profiles.sqlite3 or
// state.sqlite3 locked and a first body sits in its busy wait, a further call
// of the same gate is refused at once, unrelated commands (from the main
// window and from a local toolbox window) answer, and the first call gives
// its own answer once the lock goes.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "blocking.hpp"
#include "cloud/cloud.hpp"
#include "cloud/device.hpp"
#include "desktop_core/state.hpp"
#include "profiles/browser_profiles.hpp"
#include "shell_fixture.hpp"
#include "shopdesk/build_settings.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zarn::testing::error_text;
using Ordered = nlohmann::ordered_json;
namespace fs = std::filesystem;

// For the first body to meet the lock.
constexpr auto start_bound = 10s;

constexpr std::string_view busy = "操作繁忙，请稍后重试。";
constexpr std::string_view account_id = "42";
constexpr std::string_view multistore_base = "https://api.valtmoren.example/api/multistore_api";

// SQLite's busy handler sleeps through the VFS of the connection. The same
// VFS as the default one but for counting those sleeps, made the default
// before the program opens anything, tells when a body met the lock.
class BusyWaits {
 public:
  static BusyWaits& get() {
    static BusyWaits waits;
    return waits;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    count_ = 0;
  }
  bool wait_for_one(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return seen_.wait_until(lock, deadline, [this] { return count_ > 0; });
  }

 private:
  BusyWaits() : base_(sqlite3_vfs_find(nullptr)), vfs_(*base_) {
    vfs_.zName = "shopdesk-busy-watch";
    vfs_.pNext = nullptr;
    vfs_.xSleep = [](sqlite3_vfs*, int microseconds) {
      auto& waits = get();
      {
        std::lock_guard lock(waits.mutex_);
        ++waits.count_;
      }
      waits.seen_.notify_all();
      return waits.base_->xSleep(waits.base_, microseconds);
    };
    sqlite3_vfs_register(&vfs_, 1);
  }

  sqlite3_vfs* base_;
  sqlite3_vfs vfs_;
  std::mutex mutex_;
  std::condition_variable seen_;
  std::size_t count_ = 0;
};

// An exclusive transaction of the test's own on one database file.
class OutsideLock {
 public:
  explicit OutsideLock(const fs::path& file) {
    sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    held_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~OutsideLock() {
    release();
    sqlite3_close(db_);
  }
  OutsideLock(const OutsideLock&) = delete;
  OutsideLock& operator=(const OutsideLock&) = delete;
  bool held() const { return held_; }
  void release() {
    if (held_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    held_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

enum class Database { Profiles, State };

// How long the test keeps a database locked for the calls that must answer
// meanwhile: half the busy timeout of the program's connections to it, so a
// body that waits on it still waits when the lock goes, and an answer that
// had to wait behind that body comes only after the release; and hundreds of
// times what a call that waits for nothing takes, also under the sanitizers
// on a loaded machine.
std::chrono::milliseconds hold_bound(Database locked) {
  const int busy_ms = locked == Database::Profiles
                          ? zarn::app::browser_profiles_busy_timeout_ms
                          : std::min(desktop_core::state_busy_timeout_ms, zarn::cloud::desktop_cloud_busy_timeout_ms);
  return std::chrono::milliseconds(busy_ms / 2);
}
enum class Gate { Profiles, Local, Device, Session };

struct Call {
  std::string label;
  std::string name;
  std::string args;      // {id} and {profileId}: the profile saved before
  std::string expected;  // the reply's body or error text; {before}: what the call answered before the lock
};

struct Case {
  std::string name;
  Database locked;
  Call first;
  Gate gate;
  std::size_t fill = 0;  // further calls like the first that take the rest of its gate
  std::vector<Call> probes;  // besides the common ones, made together with them
  // Then cloud_disconnect, once they answered: it changes the device link,
  // which a toolbox window's command checks.
  bool then_disconnect = false;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

Call main_call(std::string name, std::string args, std::string expected) {
  return Call{"main", std::move(name), std::move(args), std::move(expected)};
}

const std::string offline = "未连接到所选浏览器的插件，请先打开该浏览器并启用插件";
const Call enqueue_demo = main_call("enqueue_demo", R"({"subjectId":"A"})", "1");
const Call disconnect = main_call("cloud_disconnect", "{}", "null");
const Call query = main_call("query_temu_plugin", R"({"profileId":"{profileId}","action":"CHECK_TEMU_LOGIN"})", offline);

std::vector<Case> cases() {
  std::vector<Case> out = {
      {"BrowserManagement", Database::Profiles, main_call("browser_management", "{}", "{before}"), Gate::Profiles, 0,
       {enqueue_demo}, true},
      {"SaveProfile", Database::Profiles,
       main_call("save_browser_profile", R"({"input":{"browser":"edge","account":"13800001111","password":"pw"}})", "2"),
       Gate::Profiles, 0, {enqueue_demo}, true},
      {"DeleteProfile", Database::Profiles, main_call("delete_browser_profile", R"({"id":{id}})", "null"),
       Gate::Profiles, 0, {enqueue_demo}, true},
      {"OpenProfile", Database::Profiles, main_call("open_browser_profile", R"({"id":999})", "此浏览器配置已删除。"),
       Gate::Profiles, 0, {enqueue_demo}, true},
      // Queueing holds the device operation, which forgetting the device
      // waits for, and fills the local gate, which enqueue_demo takes.
      {"QueryWaitingOnProfiles", Database::Profiles, query, Gate::Local, zarn::app::local_gate_limit - 1, {}, false},
      {"QueryWaitingOnState", Database::State, query, Gate::Local, zarn::app::local_gate_limit - 1, {}, false},
      {"Disconnect", Database::State, disconnect, Gate::Device, 0, {}, false},
      // Signing out holds the device operation too.
      {"Logout", Database::Profiles, main_call("desktop_logout", "{}", "null"), Gate::Session, 0, {enqueue_demo},
       false},
  };
  if (shopdesk::build::package_management)
    out.push_back({"PackageProfiles", Database::Profiles, main_call("extension_package_profiles", "{}", "{before}"),
                   Gate::Profiles, 0, {enqueue_demo}, true});
  return out;
}

// The calls every case makes while the lock is held, after the refused one.
std::vector<Call> common_probes() {
  std::vector<Call> out = {
      main_call("record_user_action", R"({"action":"browser.login"})", "null"),
      main_call("diagnostic_shortcut_available", "{}", "true"),
      {"toolbox-portal-local-support", "open_toolbox_portal", R"({"expectedAccount":"42","page":"onlineSupport"})",
       "null"},
  };
  // Without package management the update refuses after reading the owner.
  if (!shopdesk::build::package_management)
    out.push_back(main_call("update_extension_package", R"({"browser":"chrome","version":"1.0.0"})",
                            "插件包管理仅用于 UAT 联调。"));
  return out;
}

struct Answer {
  zarn::shell::HttpReply reply;
  Clock::time_point at;
};

std::string text_of(const zarn::shell::HttpReply& reply) {
  return reply.status == 200 ? reply.body : error_text(reply);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

class LockedDatabase : public zarn::testing::ShellTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    BusyWaits::get();
    start();
    ASSERT_TRUE(app_->setup()) << app_->setup().error();
    // No dispatch pass meanwhile, as while an update installs: a pass writes
    // to state.sqlite3 and would meet the lock too.
    no_passes_ = std::unique_lock(*cloud().dispatch_lock);
    sign_in();
    const auto saved = app_->command(
        "main", "save_browser_profile", R"({"input":{"browser":"chrome","account":"13800005678","password":"pw"}})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    profile_ = saved.body;
    const auto listed = Ordered::parse(app_->command("main", "browser_management").body);
    profile_id_ = listed["profiles"][0].value("profileId", "");
    ASSERT_EQ(app_->command("main", "open_toolbox_portal", R"({"expectedAccount":"42","page":"support"})").body,
              "null");
    app_->backend().set_pointer("main", true, true);
  }

  const zarn::cloud::Cloud& cloud() { return *app_->app().state<zarn::cloud::Cloud>(); }

  void sign_in() {
    auto slot = cloud().login_state->lock();
    ASSERT_TRUE(slot);
    **slot = zarn::cloud::LoginSession{.account_id = std::string(account_id),
                                       .account_label = "*******5678",
                                       .base_url = std::string(multistore_base),
                                       .token = "tok",
                                       .user_base_url = "https://api.valtmoren.example/user",
                                       .check_deadline = *zarn::cloud::unix_now() + 600};
  }

  const zarn::app::BlockingGate& gate(Gate which) {
    switch (which) {
      case Gate::Profiles: return app_->app().state<zarn::app::BrowserProfiles>()->gate;
      case Gate::Local: return *app_->app().state<zarn::app::BlockingGate>();
      case Gate::Device: return cloud().device_gate;
      case Gate::Session: return cloud().session_gate;
    }
    return cloud().session_gate;
  }

  fs::path database(Database which) const {
    return data_dir() / (which == Database::Profiles ? "browser-profiles.sqlite3" : "state.sqlite3");
  }

  std::string filled(std::string text) const {
    replace_all(text, "{id}", profile_);
    replace_all(text, "{profileId}", profile_id_);
    return text;
  }

  std::future<Answer> send(const Call& call) {
    return std::async(std::launch::async, [this, label = call.label, name = call.name, args = filled(call.args)] {
      auto reply = app_->command(label, name, args);
      return Answer{std::move(reply), Clock::now()};
    });
  }

  std::unique_lock<std::mutex> no_passes_;
  std::string profile_;
  std::string profile_id_;
};

TEST_P(LockedDatabase, OtherCallsAnswerWhileABodyWaitsAndTheBodyAnswersWhenTheLockGoes) {
  const Case& c = GetParam();
  std::string before;
  if (c.first.expected == "{before}") {
    before = text_of(app_->command(c.first.label, c.first.name, filled(c.first.args)));
    ASSERT_FALSE(before.empty());
  }
  const auto expected_first = c.first.expected == "{before}" ? before : filled(c.first.expected);
  const auto& first_gate = gate(c.gate);

  OutsideLock lock(database(c.locked));
  ASSERT_TRUE(lock.held());
  BusyWaits::get().reset();
  auto first = send(c.first);
  ASSERT_TRUE(BusyWaits::get().wait_for_one(Clock::now() + start_bound)) << "the first body never met the lock";
  const auto release_by = Clock::now() + hold_bound(c.locked);

  std::vector<std::future<Answer>> fill;
  for (std::size_t i = 0; i < c.fill; ++i) fill.push_back(send(c.first));
  while (first_gate.count() < first_gate.limit && Clock::now() < release_by) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(first_gate.count(), first_gate.limit) << "the gate did not fill while the lock was held";

  auto meanwhile = std::vector<Call>{Call{c.first.label, c.first.name, c.first.args, std::string(busy)}};
  for (auto& probe : common_probes()) meanwhile.push_back(std::move(probe));
  for (const auto& probe : c.probes) meanwhile.push_back(probe);
  std::vector<std::future<Answer>> answers;
  for (const auto& call : meanwhile) answers.push_back(send(call));
  for (auto& answer : answers) answer.wait_until(release_by);
  if (c.then_disconnect && Clock::now() < release_by) {
    meanwhile.push_back(disconnect);
    answers.push_back(send(disconnect));
    answers.back().wait_until(release_by);
  }
  const auto released = Clock::now();
  lock.release();

  EXPECT_TRUE(!c.then_disconnect || meanwhile.back().name == disconnect.name)
      << "the hold bound passed before cloud_disconnect was made";
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto answer = answers[i].get();
    const auto& call = meanwhile[i];
    EXPECT_TRUE(answer.at < released)
        << call.label << " " << call.name << ": answered only after the lock went, "
        << std::chrono::duration_cast<std::chrono::milliseconds>(answer.at - released).count() << " ms later";
    EXPECT_EQ(text_of(answer.reply), filled(call.expected)) << call.label << " " << call.name;
  }
  const auto own = first.get();
  EXPECT_TRUE(own.at >= released) << "the first call did not wait for the lock";
  EXPECT_EQ(text_of(own.reply), expected_first) << c.first.name;
  for (auto& more : fill) EXPECT_EQ(text_of(more.get().reply), expected_first) << c.first.name;
}

INSTANTIATE_TEST_SUITE_P(Bodies, LockedDatabase, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& tested) { return tested.param.name; });

}  // namespace
