/*
 * Runs the host and the driver as child processes inside a private directory tree, and reads the
 * state database they leave there. A UserFolders value supplies the environment, so a host and a
 * driver started from the same one share their files. Setup that fails throws std::runtime_error,
 * which GoogleTest reports as a failed test, while a failed exchange with a running host comes
 * back as text for the test to compare. The database helpers open the file anew for each call and
 * do not create it, so one of the programs must have done that first.
 */
#include "blackbox_fixture.hpp"

#include <chrono>
#include <random>
#include <stdexcept>

#include <sqlite3.h>

#include <shopdesk/build_settings.hpp>

namespace blackbox {

std::string v1_origin() { return peers::extension_origin(shopdesk::build::v1_extension_id); }
std::string official_origin() { return peers::extension_origin(shopdesk::build::official_extension_id); }
std::string dispatch_origin() { return peers::extension_origin(shopdesk::build::dispatch_extension_id); }

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string body_or_error(const std::expected<peers::Frame, peers::RecvError>& frame) {
  return frame ? frame->body : "<" + std::string(peers::recv_error_name(frame.error())) + ">";
}

json session_of(const std::string& shop) {
  return {{"accountId", "acc"}, {"accountLabel", "标签"}, {"subjectId", "sub"}, {"shopId", shop}};
}

UserFolders::UserFolders() {
  std::random_device random;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test != nullptr ? test->name() : "host";
  // Names of parameterised cases contain a slash: "ExitsWithTheErrorLine/NoArgument" becomes
  // "ExitsWithTheErrorLine-NoArgument". Left in, the slash would name a parent folder that does
  // not exist, and create_directory makes one level only.
  for (char& c : name) {
    if (c == '/') c = '-';
  }
  // create_directory returns false when the folder already exists, so a name in use leads to
  // another draw instead of sharing a folder. Other failures throw.
  do {
    root_ = fs::path(::testing::TempDir()) / ("shopdesk-" + name + "-" + std::to_string(random()));
  } while (!fs::create_directory(root_));
  // data_dir() is left out on purpose: tests check whether the host creates it and with which
  // permissions.
  for (const auto& dir : {home(), data_home(), config_home()}) fs::create_directory(dir);
}

UserFolders::~UserFolders() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root_, ignored);
}

std::map<std::string, std::optional<std::string>> UserFolders::env() const {
  return {{"HOME", home().string()},
          {"XDG_DATA_HOME", data_home().string()},
          {"XDG_CONFIG_HOME", config_home().string()}};
}

std::string DriverOutput::error() const {
  // A discarded value is no object, so output that was not JSON gives "". The key is checked
  // before value["error"] because the const operator[] requires it to exist.
  if (value.is_object() && value.contains("error") && value["error"].is_string()) return value["error"];
  return "";
}

// dump() writes the keys in sorted order, whatever their order here: ok_reply(nullptr) is
// {"data":null,"ok":true,"version":1}. Tests compare this text exactly.
std::string ok_reply(const json& data) { return json{{"version", 1}, {"ok", true}, {"data", data}}.dump(); }

std::string error_reply(std::string_view text) {
  return json{{"version", 1}, {"ok", false}, {"error", text}}.dump();
}

namespace {

struct Database {
  explicit Database(const fs::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot open " + path.string() + ": " + sqlite3_errmsg(db));
    }
    // Waits up to five seconds for a lock held by a running host or driver before a statement
    // fails as busy.
    sqlite3_busy_timeout(db, 5000);
    // As the programs' connections: a last close that checkpoints would
    // hold every other connection up, which none of theirs does.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  ~Database() { sqlite3_close(db); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  sqlite3* db = nullptr;
};

}  // namespace

std::vector<Row> query(const fs::path& database, const std::string& sql) {
  Database connection(database);
  sqlite3_stmt* statement = nullptr;
  // Compiles the first statement of the text only; execute() runs all of them.
  if (sqlite3_prepare_v2(connection.db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(connection.db));
  }
  std::vector<Row> rows;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    Row row;
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      // SQLite converts numbers to text here, so a count of zero reads "0", and a null pointer
      // stands for NULL. The text lasts only until the next step, hence the copy.
      const unsigned char* text = sqlite3_column_text(statement, column);
      if (text == nullptr) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(reinterpret_cast<const char*>(text)));
      }
    }
    rows.push_back(std::move(row));
  }
  // Finalized before the throw, since sqlite3_close refuses a connection that still has
  // statements.
  sqlite3_finalize(statement);
  if (step != SQLITE_DONE) throw std::runtime_error(sql + ": " + sqlite3_errmsg(connection.db));
  return rows;
}

void execute(const fs::path& database, const std::string& sql) {
  Database connection(database);
  if (sqlite3_exec(connection.db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(connection.db));
  }
}

peers::FakeExtension HostTest::start_host(std::optional<std::string> origin, std::vector<std::string> extra_args) {
  peers::HostLaunch launch;
  launch.host = host_path;
  launch.origin = std::move(origin);
  launch.extra_args = std::move(extra_args);
  launch.env = user.env();
  auto host = peers::FakeExtension::start(std::move(launch));
  if (!host) throw std::runtime_error(host.error());
  return std::move(*host);
}

std::string HostTest::exchange(peers::FakeExtension& host, std::string_view request) {
  if (auto sent = host.send(request); !sent) return "<send failed: " + sent.error() + ">";
  auto reply = host.recv();
  if (!reply) return "<" + std::string(peers::recv_error_name(reply.error())) + ">";
  return reply->body;
}

namespace {

std::expected<peers::ChildProcess, std::string> start_driver(const UserFolders& folders, std::vector<std::string> args) {
  peers::SpawnOptions options;
  options.argv = std::move(args);
  // Callers pass the command and its arguments; the program's path goes in front as argv[0].
  options.argv.insert(options.argv.begin(), driver_path.string());
  options.env = folders.env();
  return peers::ChildProcess::spawn(std::move(options));
}

}  // namespace

DriverOutput run_driver(const UserFolders& folders, std::vector<std::string> args) {
  auto process = start_driver(folders, std::move(args));
  if (!process) throw std::runtime_error(process.error());
  // Closed before reading, so that a command that runs until its input ends, such as hold-lock,
  // cannot block wait().
  process->close_stdin();
  DriverOutput output;
  output.line = process->read_line().value_or("");
  // Parsing without exceptions turns an empty or malformed line into a discarded value, which the
  // callers' type checks then reject.
  output.value = json::parse(output.line, nullptr, false);
  output.exit = process->wait();
  // An empty exit also compares unequal to 0, so a process without an exit code gets its stderr
  // collected too.
  if (output.exit != 0) output.diagnostics = process->stderr_text(peers::Timeout{1000});
  return output;
}

LockHolder HostTest::hold_lock(std::vector<std::string> extra_args) const {
  extra_args.insert(extra_args.begin(), "hold-lock");
  auto process = start_driver(user, std::move(extra_args));
  if (!process) throw std::runtime_error(process.error());
  // Waiting for this line is what makes the lock certain to be held when the function returns.
  auto line = process->read_line().value_or("<no line>");
  auto held = json::parse(line, nullptr, false);
  if (!held.is_object() || held.value("ok", false) != true) {
    throw std::runtime_error("the driver did not take the lock: " + line + process->stderr_text(peers::Timeout{1000}));
  }
  return {std::move(*process), held};
}

std::int64_t HostTest::create_task(const std::string& subject) const {
  auto created = driver({"create-task", subject});
  if (!created.value.is_number_integer()) throw std::runtime_error("create-task " + subject + ": " + created.line);
  return created.value.get<std::int64_t>();
}

}  // namespace blackbox
