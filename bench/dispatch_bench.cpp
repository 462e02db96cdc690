// The cost of one dispatch pass as the queue grows: 10, 100 and 1000 queued
// tasks, once all still in progress (a heartbeat each) and once all
// finished (a completion and a delete each). Every figure is a ratio to the
// 10-task pass of the same kind, per task, so a pass that costs more per task
// as the queue grows shows up as a ratio above 1.
//
// Each pass runs in a fresh child process (this program with --child), so
// its peak resident memory is its own: the child sets everything up, resets
// its high-water mark, runs the one pass and reports time and peak. The
// fake cloud runs here in the parent, and the rounds take the sizes in turn
// so that whatever else the machine does weighs on all alike.
// bench/run.sh builds this program optimised and runs it.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cloud/cloud.hpp"
#include "cloud/device.hpp"
#include "cloud/login.hpp"
#include "desktop_core/dispatch.hpp"
#include "desktop_core/plugin_port.hpp"
#include "desktop_core/secret.hpp"
#include "desktop_core/state.hpp"
#include "dispatch/pass.hpp"
#include "fake_cloud.hpp"
#include "fake_extension.hpp"
#include "profiles/browser_profiles.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Ordered = nlohmann::ordered_json;

constexpr int sizes[] = {10, 100, 1000};
constexpr int rounds = 5;
constexpr std::string_view api = "/api/multistore_api/v1/temu-multistore";
constexpr std::string_view toolbox_token = "tok-bench-5e0c9a71";
constexpr std::string_view device_token = "dev-bench-7f6e5d4c3b2a19087f6e5d4c3b2a1908";
constexpr std::string_view profile = "p1";

enum class Kind { InProgress, Finished };
constexpr Kind kinds[] = {Kind::InProgress, Kind::Finished};
std::string_view kind_name(Kind kind) { return kind == Kind::InProgress ? "in progress" : "finished"; }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "dispatch bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T, class E>
T must(std::expected<T, E> value, std::string_view what) {
  if (!value) die(fmt::format("{} failed", what));
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

std::string at(std::string_view path) { return std::string(api) + std::string(path); }
fake_cloud::Reply ok(Ordered data) { return fake_cloud::json({{"code", 0}, {"data", std::move(data)}}); }

// What the cloud answers every pass: one bound target, no new task, every
// lease kept and every completion acknowledged.
void script(fake_cloud::FakeCloud& fake) {
  fake.reset();
  fake.script("POST", "/api/tool_api/user/login", ok({{"token", toolbox_token}}));
  fake.script("GET", "/api/tool_api/user/getUserInfo", fake_cloud::json({{"code", 0}, {"data", {{"userId", 42}}}}));
  fake.script("GET", at("/shops"),
              ok({{"targets", {{{"profileId", profile}, {"platform", 1}, {"mallId", "M1"}, {"subjectId", "S1"}}}},
                  {"withinAccountQuota", true},
                  {"expiresAt", 4'000'000'000}}));
  fake.script("POST", at("/tasks/readiness"), ok(nullptr));
  fake.script("POST", at("/tasks/claim"), ok(nullptr));
  fake.script("POST", at("/tasks/heartbeat"), ok(false));
  fake.script("POST", at("/tasks/complete"), ok(nullptr));
}

// VmRSS or VmHWM of this process, in KiB.
long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::stol(line.substr(field.size() + 1));
  die("no /proc/self/status");
}

void sql(const fs::path& db_path, const std::string& statement) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    die(fmt::format("sql: {}", db ? sqlite3_errmsg(db) : "open"));
  sqlite3_close(db);
}

// The signed-in, paired desktop with one live profile port and `count`
// queued overview tasks, the first on that port, the others each on a
// connection of its own (a connection holds one task).
void prepare(const zarn::cloud::Cloud& cloud, const fs::path& store, const std::string& origin, int count, Kind kind) {
  must(zarn::cloud::login_with_phone(cloud, "production", "13800005678", "pw", ""), "sign-in");
  {
    auto db = must(zarn::cloud::ensure_desktop_cloud_row(store), "device row");
    auto blob = must(desktop_core::protect_with_dpapi(device_token), "protect");
    auto update = db.prepare("UPDATE desktop_cloud SET base_url=:base, account_id='42', token=:token WHERE id=1");
    if (!update || !update->bind_named({{":base", origin + "/api/multistore_api"}, {":token", blob}}) || !update->step())
      die("device row");
  }
  {
    const auto profiles = zarn::app::browser_profiles_state(store.parent_path());
    must(zarn::app::init_browser_profiles(profiles), "profile store");
    auto db = must(zarn::app::open_browser_profiles_db(profiles), "profile store");
    auto insert = db.prepare(
        "INSERT INTO browser_profile(browser,account_label,account_blob,password_blob,owner_key,profile_id) "
        "VALUES ('chrome','',x'',x'',:owner,:profile)");
    const auto owner = must(zarn::cloud::login_owner_key(cloud), "owner key");
    if (!insert || !insert->bind_named({{":owner", owner}, {":profile", profile}}) || !insert->step()) die("profile");
  }
  must(desktop_core::register_plugin_port(store, "conn-0", std::string(profile)), "port");
  const auto deadline = static_cast<std::int64_t>(must(zarn::cloud::unix_now(), "clock")) + 3600;
  const Ordered payload{{"type", "query_request"},
                        {"requestId", "task-0"},
                        {"action", "SYNC_OVERVIEW"},
                        {"data", {{"subjectId", "S1"}, {"mallId", "M1"}}},
                        {"overviewContext", {{"profileId", profile}, {"scope", Ordered::object()}}}};
  must(desktop_core::enqueue_plugin_dispatch_task(desktop_core::StateStore{store}, profile, "42",
                                                   {"conn-0", "task-0", "att-1", payload.dump(), deadline},
                                                   toolbox_token),
       "enqueue");
  sql(store, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{}) "
                         "INSERT INTO desktop_dispatch_task(connection,account_id,task_id,attempt_id,deadline,payload,"
                         "progress_at) SELECT 'conn-'||i,account_id,'task-'||i,attempt_id,deadline,payload,progress_at "
                         "FROM desktop_dispatch_task, n WHERE task_id='task-0'",
                         count - 1));
  if (kind == Kind::Finished)
    sql(store, "UPDATE desktop_dispatch_task SET delivered=1, result=json_object('taskId',task_id,"
               "'attemptId',attempt_id,'status','SUCCEEDED')");
}

long row_count(const fs::path& store) {
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  long n = -1;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT count(*) FROM desktop_dispatch_task", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    n = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return n;
}

// The child: one pass over `count` tasks; prints {"ms":..,"peak_kib":..}.
int child(const fs::path& folder, int count, Kind kind) {
  const auto store = folder / "data" / "com.zarn.shopdesk" / "state.sqlite3";
  fs::create_directories(store.parent_path());
  must(desktop_core::open_state_database(store), "state database");
  const char* origin = std::getenv("SHOPDESK_TEST_SERVICE_ORIGIN");
  if (!origin) die("no service origin");
  const auto cloud = zarn::cloud::new_cloud(store);
  prepare(cloud, store, origin, count, kind);
  zarn::dispatch::DispatchWorkerState state;

  // From here on the high-water mark is the pass's own.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kib("VmRSS:");
  const auto start = Clock::now();
  must(zarn::dispatch::run_dispatch_pass(cloud, store, state), "pass");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const long peak = status_kib("VmHWM:") - before;

  const long left = row_count(store);
  if (left != (kind == Kind::InProgress ? count : 0)) die(fmt::format("{} rows left after the pass", left));
  fmt::print("{}\n", Ordered({{"ms", ms}, {"peak_kib", peak}}).dump());
  return 0;
}

struct Sample {
  double ms = 0;
  double peak_kib = 0;
};

Sample run_child(const fake_cloud::FakeCloud& fake, const fs::path& root, int count, Kind kind, int round) {
  const fs::path folder = root / fmt::format("{}-{}-{}", count, static_cast<int>(kind), round);
  fs::create_directories(folder);
  peers::SpawnOptions options;
  options.argv = {fs::canonical("/proc/self/exe").string(), "--child", folder.string(), std::to_string(count),
                  kind == Kind::InProgress ? "in-progress" : "finished"};
  options.env = {{"SHOPDESK_TEST_SERVICE_ORIGIN", fake.origin()},
                 {"HOME", folder.string()},
                 {"XDG_DATA_HOME", (folder / "data").string()},
                 {"XDG_CONFIG_HOME", (folder / "config").string()},
                 {"XDG_CACHE_HOME", (folder / "cache").string()}};
  auto process = peers::ChildProcess::spawn(std::move(options));
  if (!process) die("spawn: " + process.error());
  process->close_stdin();
  auto line = process->read_line(std::chrono::minutes(5));
  const auto code = process->wait();
  if (!line || code != 0) die(fmt::format("child ({} tasks): {}", count, process->stderr_text()));
  const auto reply = nlohmann::json::parse(*line);
  fs::remove_all(folder);
  return {reply.at("ms").get<double>(), reply.at("peak_kib").get<double>()};
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--child")
    return child(argv[2], std::stoi(argv[3]), std::string_view(argv[4]) == "finished" ? Kind::Finished : Kind::InProgress);

  fake_cloud::FakeCloud fake;
  const fs::path root = fs::temp_directory_path() / fmt::format("shopdesk-dispatch-bench-{}", fake.port());
  fs::remove_all(root);
  std::map<std::pair<Kind, int>, std::vector<Sample>> samples;
  for (int round = 0; round < rounds; ++round)
    for (const Kind kind : kinds)
      for (const int count : sizes) {
        script(fake);
        samples[{kind, count}].push_back(run_child(fake, root, count, kind, round));
      }
  fs::remove_all(root);

  fmt::print("dispatch pass, {} rounds, each pass in a fresh process; ratios per task to the 10-task pass\n", rounds);
  fmt::print("{:<12} {:>6} {:>12} {:>12} {:>10} {:>14} {:>10}\n", "tasks", "count", "pass ms", "ms/task", "time x",
             "peak KiB/task", "memory x");
  for (const Kind kind : kinds) {
    std::optional<std::pair<double, double>> base;
    for (const int count : sizes) {
      std::vector<double> ms;
      std::vector<double> kib;
      for (const auto& s : samples[{kind, count}]) {
        ms.push_back(s.ms);
        kib.push_back(s.peak_kib);
      }
      const double per_ms = median(ms) / count;
      const double per_kib = median(kib) / count;
      if (!base) base = {per_ms, per_kib};
      fmt::print("{:<12} {:>6} {:>12.2f} {:>12.3f} {:>10.2f} {:>14.2f} {:>10.2f}\n", kind_name(kind), count,
                 median(ms), per_ms, per_ms / base->first, per_kib, base->second > 0 ? per_kib / base->second : 0.0);
    }
  }
  return 0;
}
