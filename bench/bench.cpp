// The host's hot paths against their limits, all measured in one run and
// printed one figure a line with its target and the ratio of the two.
//
// Each timing is a median (or a percentile) of many samples. Where a figure
// is a ratio to a baseline, samples of the operation and of its baseline are
// taken in turn, so whatever else the machine does weighs on both alike.
// bench/run.sh builds this program optimised and runs it.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include <shopdesk/build_settings.hpp>

#include "desktop_core/local_tasks.hpp"
#include "desktop_core/plugin_query.hpp"
#include "desktop_core/state.hpp"
#include "fake_extension.hpp"
#include "native_host/framing.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Both paths are fixed when the bench is built; the echo program serves as the baseline for
// process start and pipe traffic.
const fs::path host_path = SHOPDESK_HOST_PATH;
const fs::path echo_path = SHOPDESK_ECHO_PATH;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the samples by value, so sorting leaves the caller's order alone. The rank is rounded to
// the nearest sample, with no interpolation: for 40 samples and p = 90, 0.9 * 39 + 0.5 = 35.6,
// which gives index 35. An even count therefore has no averaged median: 300 samples give index
// 150. No samples give 0.
double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}
double median(const std::vector<double>& samples) { return percentile(samples, 50); }

enum class Bound { AtMost, AtLeast };

// `print` divides by `target`, so each figure has to set one other than the default 0.
struct Figure {
  std::string name;
  std::optional<double> value;  // nothing: not measurable in this build
  std::string unit;
  double target = 0;
  Bound bound = Bound::AtMost;
  std::string detail;  // the samples behind the figure, or why it is missing
};

// "measured / target": at most 1.00 meets an upper bound, at least 1.00 a lower one.
void print(const Figure& f) {
  const char* sign = f.bound == Bound::AtMost ? "<=" : ">=";
  // Without a value there is no ratio and no verdict; `detail` then carries the reason.
  if (!f.value) {
    fmt::print("{:<44} {:>10} {:<5} target {} {:<8} {:>6}  {:<6} {}\n", f.name, "n/a", "", sign, f.target, "", "n/a",
               f.detail);
    return;
  }
  const double ratio = *f.value / f.target;
  // 12 ms against an upper bound of 15 gives 0.80 and is met; 180 MB/s against a lower bound of
  // 200 gives 0.90 and is missed.
  const bool met = f.bound == Bound::AtMost ? ratio <= 1.0 : ratio >= 1.0;
  fmt::print("{:<44} {:>10.3f} {:<5} target {} {:<8} {:>6.2f}  {:<6} {}\n", f.name, *f.value, f.unit, sign, f.target,
             ratio, met ? "met" : "MISSED", f.detail);
  // Pushes the line out at once, so progress shows during a long run even when the output goes to
  // a pipe.
  std::fflush(stdout);
}

// A private user for the programs: their data folder and nothing else.
class Scratch {
 public:
  // The random number in the name keeps parallel runs apart. The three folders are the ones that
  // `env()` hands to the child programs.
  Scratch() {
    std::random_device seed;
    root_ = fs::temp_directory_path() / ("shopdesk-bench-" + std::to_string(seed()));
    for (const char* dir : {"home", "data", "config"}) fs::create_directories(root_ / dir);
  }
  ~Scratch() {
    // The overload with an error code is used because a destructor must not throw; a folder that
    // cannot be removed is simply left.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // A copy would remove the same folder a second time, while the other one still uses it.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // `start_registered` climbs three parents from this path to get back to the root, so a change in
  // depth here has to be matched there.
  fs::path state_path() const { return root_ / "data" / std::string(desktop_core::app_identifier) / "state.sqlite3"; }
  // Points the child programs at the same data folder that the bench opens directly, so both sides
  // share one state database.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", (root_ / "home").string()},
            {"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()}};
  }

 private:
  fs::path root_;
};

// Ends the run from any depth, so code after a failed check may use the result without testing it
// again, and no figure is printed from partial samples.
[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "bench: {}\n", what);
  std::exit(1);
}

// Without an origin, as for the echo program, none is passed on. The peer is moved out to the
// caller, who owns it from then on.
peers::FakeExtension start(const fs::path& program, std::optional<std::string> origin, const Scratch& scratch) {
  peers::HostLaunch launch;
  launch.host = program;
  launch.origin = std::move(origin);
  launch.env = scratch.env();
  auto started = peers::FakeExtension::start(std::move(launch));
  if (!started) die("cannot start " + program.string() + ": " + started.error());
  return std::move(*started);
}

std::string v1_origin() { return peers::extension_origin(shopdesk::build::v1_extension_id); }

// The host answers this without its database: the version is not served.
const std::string wrong_version = R"({"version":2,"type":"ping","subjectId":"A"})";

// One message is under way at a time, so the next reply belongs to this request. The time covers
// the write, the peer's work and the read.
double round_trip(peers::FakeExtension& peer, const std::string& message) {
  const auto start = Clock::now();
  if (!peer.send(message)) die("send failed");
  if (!peer.recv()) die("no reply");
  return ms_since(start);
}

// Peak resident memory so far of a live process, in MiB (VmHWM).
std::optional<double> peak_rss_mib(int pid) {
  // If the process is gone the file does not open, the loop never runs and the result is empty.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives this value in kB: `stod` skips the blanks and stops at the unit, so "VmHWM:
    // 5120 kB" becomes 5.0.
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return std::nullopt;
}

// The baseline of a queue operation: one write transaction on a fresh
// connection, opened as the state database is.
double bare_transaction(const fs::path& path, int round) {
  // The clock starts before the open and is read after the close, so the connection's whole life
  // counts.
  const auto start = Clock::now();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    die("cannot open the database");
  }
  // Waits up to 3 seconds for another writer's lock before the statement fails as busy.
  sqlite3_busy_timeout(db, 3000);
  const std::string sql =
      "BEGIN IMMEDIATE; UPDATE subject SET last_seen = " + std::to_string(round) + " WHERE id = 'B'; COMMIT;";
  // `sqlite3_exec` runs the three statements in order and stops at the first failure.
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  sqlite3_close(db);
  return ms_since(start);
}

// Fills the queue with as many tasks as there are rounds, so each claim finds one, then times the
// bare transaction, a claim and a completion in turn. Both operations are divided by the same bare
// median, so the result is a factor and not a time.
std::vector<Figure> queue_figures(const Scratch& scratch) {
  constexpr int rounds = 300;
  auto store = desktop_core::open_state_database(scratch.state_path());
  if (!store) die("state database: " + store.error().debug());
  for (int i = 0; i < rounds; ++i) {
    if (!desktop_core::create_task(*store, "A")) die("create_task failed");
  }
  std::vector<double> bare, claim, complete;
  for (int i = 0; i < rounds; ++i) {
    bare.push_back(bare_transaction(store->path, i));
    auto start = Clock::now();
    // Given the path and not an open connection, like the bare transaction, so that the two can be
    // compared.
    auto claimed = desktop_core::claim_task(store->path, "A");
    claim.push_back(ms_since(start));
    // Two layers: the outer one is empty on an error, the inner one when no task was available.
    if (!claimed || !*claimed) die("claim_task handed out nothing");
    // Restarted after the checks on the claim. The completion needs the id and attempt that this
    // claim handed out.
    start = Clock::now();
    if (!desktop_core::complete_task(store->path, "A", (*claimed)->id, (*claimed)->attempt,
                                     desktop_core::LocalTaskOutcome::Succeeded)) {
      die("complete_task failed");
    }
    complete.push_back(ms_since(start));
  }
  const double base = median(bare);
  const auto detail = [&](const std::vector<double>& op) {
    return fmt::format("median {:.3f} ms vs bare BEGIN IMMEDIATE;UPDATE;COMMIT {:.3f} ms, {} rounds", median(op), base,
                       rounds);
  };
  // With a bare median of 0.40 ms, a claim median of 0.50 ms gives 1.25 and meets the limit of
  // 1.3.
  return {
      {"queue: claim vs bare transaction", median(claim) / base, "x", 1.3, Bound::AtMost, detail(claim)},
      {"queue: complete vs bare transaction", median(complete) / base, "x", 1.3, Bound::AtMost, detail(complete)},
  };
}

// The memory peak travels with the figure because the host ends with `round_trip_figure`, while
// the value is printed by `startup_figures`.
struct HostFigures {
  Figure round_trip;
  std::optional<double> peak_rss;
};

// Both programs stay up for the whole measurement, so process start is not part of it. The warm-up
// rounds are thrown away.
HostFigures round_trip_figure(const Scratch& scratch) {
  constexpr int warm_up = 100, rounds = 2000;
  auto host = start(host_path, v1_origin(), scratch);
  auto echo = start(echo_path, std::nullopt, scratch);
  for (int i = 0; i < warm_up; ++i) {
    round_trip(host, wrong_version);
    round_trip(echo, wrong_version);
  }
  std::vector<double> through_host, through_echo;
  for (int i = 0; i < rounds; ++i) {
    through_host.push_back(round_trip(host, wrong_version));
    through_echo.push_back(round_trip(echo, wrong_version));
  }
  // Must be read while the host is still alive, since its entry under /proc goes away with the
  // process.
  const auto rss = peak_rss_mib(host.process().pid());
  const double ratio = median(through_host) / median(through_echo);
  // Samples are in milliseconds; the factor 1000 turns them into microseconds for the detail text.
  return {{"round trip: host (no database) vs echo", ratio, "x", 2.0, Bound::AtMost,
           fmt::format("median {:.1f} us vs {:.1f} us, p99 {:.1f} us vs {:.1f} us, {} rounds",
                       median(through_host) * 1000, median(through_echo) * 1000, percentile(through_host, 99) * 1000,
                       percentile(through_echo, 99) * 1000, rounds)},
          rss};
}

std::vector<Figure> startup_figures(const Scratch& scratch, std::optional<double> busy_host_rss) {
  constexpr int rounds = 40;
  // The first start creates the database; starts after it find one.
  start(host_path, v1_origin(), scratch).close_stdin();
  std::vector<double> host_start, echo_start;
  // Starts from the peak of the host that served the round trips; a missing reading counts as 0
  // and so never wins the maximum.
  double peak = busy_host_rss.value_or(0);
  for (int i = 0; i < rounds; ++i) {
    for (const bool is_host : {true, false}) {
      // Taken before the process is created, so the sample covers the spawn, the program's own
      // set-up and its first reply.
      const auto begin = Clock::now();
      auto peer = is_host ? start(host_path, v1_origin(), scratch) : start(echo_path, std::nullopt, scratch);
      if (!peer.send(wrong_version) || !peer.recv()) die("no first reply");
      (is_host ? host_start : echo_start).push_back(ms_since(begin));
      // Read after the sample is stored, so it adds nothing to the time, and before standard input
      // closes, while the process still exists.
      if (is_host) peak = std::max(peak, peak_rss_mib(peer.process().pid()).value_or(0));
      peer.close_stdin();
      // Waits for the exit so that the next start does not compete with a process that is still
      // shutting down.
      peer.wait();
    }
  }
  return {
      {"start to first reply: host", median(host_start), "ms", 15, Bound::AtMost,
       fmt::format("p90 {:.2f} ms; the echo program {:.2f} ms (process start alone), {} starts",
                   percentile(host_start, 90), median(echo_start), rounds)},
      {"peak resident memory: host", peak, "MiB", 8, Bound::AtMost,
       "VmHWM, the most of fresh hosts and of one after the round trips"},
  };
}

// Builds one message close to the size limit, then writes it to memory and reads it back, so no
// pipe or disk is part of the figures.
std::vector<Figure> frame_figures() {
  constexpr int rounds = 30;
  // Text as pages send it: mostly CJK, with quotes and digits to escape.
  const std::string piece = "商品标题 \"联名款\" 规格 12345, 库存/价格 \\ 描述;";
  std::string text;
  while (text.size() + piece.size() < native_host::max_incoming_message) text += piece;
  desktop_core::json::Value message{{"data", text}};
  // Escaping makes the body longer than the text: trim to the largest frame allowed.
  while (desktop_core::json::write(message).size() > native_host::max_incoming_message) {
    // Cuts whole pieces, because a cut at any other byte could split a multi-byte character and
    // leave invalid UTF-8. Each piece grows when escaped, since its two quotes and its backslash
    // each gain a byte.
    text.resize(text.size() - piece.size());
    // The message holds its own copy of the text, so the shorter one has to be assigned or the
    // loop would measure the old size again.
    message["data"] = text;
  }

  std::vector<std::uint8_t> wire;
  // Room for the body and its four-byte length prefix, taken in advance so that growing the buffer
  // is not timed.
  wire.reserve(native_host::max_incoming_message + 4);
  const native_host::ByteSink sink{[&](std::span<const std::uint8_t> bytes) -> platform::IoResult<void> {
    wire.insert(wire.end(), bytes.begin(), bytes.end());
    return {};
  }};
  std::vector<double> write, read, read_framing;
  for (int i = 0; i < rounds; ++i) {
    // Keeps the capacity, so later rounds write into the same memory. After the loop `wire` still
    // holds the last frame, whose size is used for the rates.
    wire.clear();
    auto start = Clock::now();
    if (!native_host::write_native_message(message, sink)) die("frame write refused");
    write.push_back(ms_since(start));

    // Read in pipe-sized pieces, as from standard input.
    std::size_t offset = 0;
    const native_host::ByteSource source{[&](std::span<std::uint8_t> buffer) -> platform::IoResult<std::size_t> {
      // The smallest of the room offered, 64 KiB and what is left: with 100000 bytes left and a
      // large buffer the reads return 65536, then 34464, then 0 for the end.
      const std::size_t n = std::min({buffer.size(), std::size_t{65536}, wire.size() - offset});
      std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(offset), n, buffer.begin());
      offset += n;
      return n;
    }};
    start = Clock::now();
    auto frame = native_host::read_native_message(source);
    // Both read figures share one start: this sample ends after the framing, the one below also
    // includes the parse.
    read_framing.push_back(ms_since(start));
    if (!frame) die("frame read failed");
    // `std::get` throws if the read gave anything other than a message body, such as the end of
    // input.
    const auto& body = std::get<std::vector<std::uint8_t>>(*frame);
    if (!desktop_core::json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                                   {.refuse_duplicate_keys = true})) {
      die("frame does not parse");
    }
    read.push_back(ms_since(start));
  }
  // Megabytes here are millions of bytes, header included: a frame of 1048580 bytes handled in 5
  // ms makes about 210 MB/s.
  const double mb = static_cast<double>(wire.size()) / 1e6;
  const auto rate = [&](double ms) { return mb / (ms / 1000.0); };
  return {
      {"1 MiB frame: write (serialise + frame)", rate(median(write)), "MB/s", 200, Bound::AtLeast,
       fmt::format("median {:.2f} ms for {} bytes", median(write), wire.size())},
      {"1 MiB frame: read (frame)", rate(median(read_framing)), "MB/s", 200, Bound::AtLeast,
       fmt::format("median {:.2f} ms, in 64 KiB reads", median(read_framing))},
      {"1 MiB frame: read + strict parse", rate(median(read)), "MB/s", 200, Bound::AtLeast,
       fmt::format("median {:.2f} ms, duplicate keys refused as the host reads", median(read))},
  };
}

// ---- Registered route: a desktop question to its frame -------------------

// The desktop side as the official session meets it: the desktop running, a
// managed profile in the profile database, and the host copied beside its
// registration file, started by the fake browser on the profile's folder.
constexpr std::string_view managed_profile = "6f1c2a3e-8d4b-4c7a-9e21-0b5d3f6a7c88";

// Runs the driver for one command: standard input is closed at once, the first output line is
// kept, and the process is waited for. The result is empty if it could not start or gave no line.
std::optional<std::string> driver_line(const Scratch& scratch, std::vector<std::string> args) {
  peers::SpawnOptions options;
  options.argv = std::move(args);
  options.argv.insert(options.argv.begin(), SHOPDESK_DRIVER_PATH);
  options.env = scratch.env();
  auto process = peers::ChildProcess::spawn(std::move(options));
  if (!process) return std::nullopt;
  process->close_stdin();
  auto line = process->read_line();
  process->wait();
  return line;
}

// Must run before the host is started, which is to find the profile already in place. The driver
// protects the texts under the same environment that the host gets.
void prepare_managed_profile(const Scratch& scratch) {
  const fs::path data = scratch.state_path().parent_path();
  std::string blobs[2];
  const char* texts[2] = {"+8613800138000", "bench-password"};
  for (int i = 0; i < 2; ++i) {
    const auto line = driver_line(scratch, {"protect", texts[i]});
    // The size check also protects the subtraction below: a shorter line would make `size() - 2`
    // wrap around.
    if (!line || line->size() < 2) die("driver protect failed");
    blobs[i] = line->substr(1, line->size() - 2);  // the JSON string's hex text
  }
  sqlite3* db = nullptr;
  // SQLite creates the file but not its folder, so the data folder must exist by now.
  if (sqlite3_open((data / "browser-profiles.sqlite3").c_str(), &db) != SQLITE_OK) die("profile database");
  // The id 12 and revision 3 in this row must match the folder created below and the one
  // `start_registered` passes to the fake browser.
  const std::string sql =
      "CREATE TABLE browser_profile(id INTEGER PRIMARY KEY, profile_revision INTEGER NOT NULL, "
      "browser TEXT NOT NULL, profile_id TEXT NOT NULL UNIQUE, owner_key TEXT, account_blob BLOB, "
      "password_blob BLOB); INSERT INTO browser_profile VALUES(12, 3, 'chrome', '" + std::string(managed_profile) +
      "', 'owner-1', x'" + blobs[0] + "', x'" + blobs[1] + "');";
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  sqlite3_close(db);
  fs::create_directories(data / "browser-profiles" / "12" / "3" / "Default");
}

// Each of the registration's parts has to agree with the launch: the copy's file name is the
// registered path, and the launch origin is the only one allowed.
peers::FakeExtension start_registered(const Scratch& scratch) {
  const fs::path folder = scratch.state_path().parent_path().parent_path().parent_path() / "registered";
  fs::create_directories(folder);
  const fs::path copy = folder / host_path.filename();
  fs::copy_file(host_path, copy, fs::copy_options::overwrite_existing);
  const std::string origin = peers::extension_origin(shopdesk::build::official_extension_id);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the host is launched.
  std::ofstream(folder / "official-native-host.json", std::ios::binary)
      << R"({"name":"com.zarn.shopdesk","path":")" << copy.filename().string()
      << R"(","type":"stdio","allowed_origins":[")" << origin << R"("]})";
  peers::HostLaunch launch;
  launch.host = copy;
  launch.origin = origin;
  launch.env = scratch.env();
  // The fake browser comes first on the command line, with the profile folder as its argument; the
  // double dash ends its own options.
  launch.wrapper = {SHOPDESK_FAKE_BROWSER_PATH,
                    "--user-data-dir=" + (scratch.state_path().parent_path() / "browser-profiles" / "12" / "3").string(),
                    "--"};
  auto started = peers::FakeExtension::start(std::move(launch));
  if (!started) die("cannot start the registered host: " + started.error());
  return std::move(*started);
}

// A database that does not open, a missing table or a failed step all read as "not yet", which
// suits a caller that polls. The open is read-only, so polling never creates the file.
bool port_open(const fs::path& state_path) {
  sqlite3* db = nullptr;
  bool open = false;
  if (sqlite3_open_v2(state_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM desktop_plugin_query_port", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      open = sqlite3_column_int(statement, 0) > 0;
    }
    // Both calls accept a null pointer, so they are reached on every path without a check. The
    // statement has to go first, as an unfinished one keeps the connection from closing.
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return open;
}

// Order matters: the driver holds the desktop lock, then the profile is written, then the host
// starts, and questions are queued only once its port is there.
std::vector<Figure> handoff_figures(const Scratch& scratch) {
  constexpr int questions = 200;
  peers::SpawnOptions lock;
  lock.argv = {SHOPDESK_DRIVER_PATH, "hold-lock"};
  lock.env = scratch.env();
  auto desktop = peers::ChildProcess::spawn(std::move(lock));
  // Reading the line waits until the lock is really held. `desktop` stays alive through all
  // questions, so the lock does too.
  if (!desktop || desktop->read_line() != R"({"ok":true})") die("the driver did not take the desktop lock");
  prepare_managed_profile(scratch);

  auto host = start_registered(scratch);
  const auto deadline = Clock::now() + 20s;
  while (!port_open(scratch.state_path())) {
    // After 20 seconds the run ends with the host's error output, which would otherwise be lost.
    if (Clock::now() > deadline) die("the official session opened no port: " + host.stderr_text(1s));
    std::this_thread::sleep_for(20ms);
  }
  const desktop_core::StateStore store{scratch.state_path()};
  std::vector<double> handoff;
  // Questions come at any moment of the loop's period, not right after a
  // pass (when the previous frame arrived): each waits a random part of it.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> phase(0, 299);
  for (int i = 0; i < questions; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(phase(random)));
    const std::string request = "bench-" + std::to_string(i);
    if (!desktop_core::create_plugin_query(store, managed_profile, request, desktop_core::CheckTemuLogin{})) {
      die("question not queued");
    }
    // Starts once the question is queued, so the figure is the wait for the host and not the cost
    // of the insert.
    const auto queued = Clock::now();
    // Frames with another request id, or none, are passed over, so only the answer to this
    // question stops the clock.
    auto frame = host.recv_where(
        [&](const nlohmann::json& f) { return f.is_object() && f.value("requestId", "") == request; }, 10s);
    if (!frame) die("question " + request + " never reached the extension");
    handoff.push_back(ms_since(queued));
    (void)desktop_core::delete_plugin_query(store, managed_profile, request);
  }
  // The host goes first, while the driver still holds the lock, so it does not see the desktop
  // vanish during its own exit.
  host.close_stdin();
  host.wait();
  desktop->close_stdin();
  desktop->wait();
  const auto detail = fmt::format("{} questions, min {:.0f} ms, max {:.0f} ms", questions,
                                  percentile(handoff, 0), percentile(handoff, 100));
  // A random moment in a 300 ms period waits 150 ms on average and 300 ms at most; the two limits
  // lie 20 ms above these.
  return {
      {"registered route: question to frame, median", median(handoff), "ms", 170, Bound::AtMost, detail},
      {"registered route: question to frame, p99", percentile(handoff, 99), "ms", 320, Bound::AtMost,
       "the request loop writes every 300 ms"},
  };
}

}  // namespace

int main() {
  const unsigned cores = std::thread::hardware_concurrency();
  fmt::print("shopdesk bench, {} cores\n", cores);
  fmt::print("{:<44} {:>10} {:<5} {:<18} {:>6}  {:<6} {}\n", "figure", "measured", "", "target", "m/t", "", "detail");
  // Declared before any figure is taken, so its folder is removed only when `main` returns, after
  // the helpers' programs are done.
  Scratch scratch;
  for (const auto& f : queue_figures(scratch)) print(f);
  // Kept in a variable because its memory reading is needed again for the start-up figures.
  auto host = round_trip_figure(scratch);
  print(host.round_trip);
  for (const auto& f : handoff_figures(scratch)) print(f);
  for (const auto& f : startup_figures(scratch, host.peak_rss)) print(f);
  for (const auto& f : frame_figures()) print(f);
  return 0;
}
