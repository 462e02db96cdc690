/*
 * Puts on disk what the registered-route tests need and reads back what the host logged. A test
 * writes a copy of the host beside a registration, starts that copy through a fake extension in
 * the test user's environment, and then reads the log as shortened event lines. For managed
 * profiles the set-up first takes the desktop lock, then has the driver open its database, and
 * finally writes the profile row with secrets that the driver has protected.
 */
#include "managed_profile_fixture.hpp"

#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "diagnostic_logs.hpp"

namespace blackbox {

// Binary mode keeps the bytes as they are on each platform. A file that cannot be opened gives an
// empty string and no error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Names are appended to file_names, which is not cleared first.
std::vector<std::string> HostLogTest::log_events(std::vector<std::string>* file_names) const {
  std::vector<std::string> events;
  for (const fs::path& file : test_support::diagnostic_files(logs(), "plugin-messaging")) {
    if (file_names) file_names->push_back(file.filename().string());
    std::istringstream lines(read_text(file));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t pid = line.find(" pid=");
      const std::size_t event = line.find(' ', pid + 1);
      EXPECT_NE(line.find("][native_host]["), std::string::npos) << line;
      // 15 is the length of "][native_host][". From "...][native_host][INFO] pid=42 event=x" the
      // first substr takes "INFO", dropping the bracket before " pid=", and the second starts at
      // the space after 42, giving "INFO event=x".
      const std::size_t tag = line.find("][native_host][") + 15;
      events.push_back(line.substr(tag, pid - tag - 1) + line.substr(event));
    }
  }
  return events;
}

fs::path HostLogTest::registered_copy(const std::string& registration) const {
  const fs::path folder = user.home() / "registered";
  fs::create_directories(folder);
  const fs::path copy = folder / host_name;
  fs::copy_file(host_path, copy, fs::copy_options::overwrite_existing);
  // The stream is a temporary that closes at the end of this statement, so the registration is
  // completely written before the path is returned.
  std::ofstream(folder / "official-native-host.json", std::ios::binary) << registration;
  return copy;
}

// Empty origins stand for a list with just the official origin. Any other text goes in as raw
// JSON, so the caller must supply the brackets and quotes.
std::string HostLogTest::registration(std::string_view path, std::string_view origins, std::string_view type) {
  const std::string list = origins.empty() ? "[\"" + official_origin() + "\"]" : std::string(origins);
  return R"({"name":"com.zarn.shopdesk","path":")" + std::string(path) + R"(","type":")" + std::string(type) +
         R"(","allowed_origins":)" + list + "}";
}

peers::FakeExtension HostLogTest::start(const fs::path& host, std::optional<std::string> origin,
                                        std::vector<std::string> wrapper) const {
  auto started = peers::FakeExtension::start({.host = host,
                                              .origin = std::move(origin),
                                              .extra_args = {},
                                              .env = user.env(),
                                              .working_dir = std::nullopt,
                                              .wrapper = std::move(wrapper)});
  // The return type has no room for an error, so a failed start is thrown and ends the test with
  // the reason.
  if (!started) throw std::runtime_error(started.error());
  return std::move(*started);
}

void ManagedProfileTest::SetUp() {
  lock_ = std::make_unique<LockHolder>(hold_lock());
  ASSERT_EQ(driver({"open-db"}).exit, 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(profiles().c_str(), &db), SQLITE_OK);
  // protect() returns hex digits, which fit straight into SQLite's x'...' blob literals.
  const std::string sql =
      "CREATE TABLE browser_profile(id INTEGER PRIMARY KEY, profile_revision INTEGER NOT NULL, "
      "browser TEXT NOT NULL, profile_id TEXT NOT NULL UNIQUE, owner_key TEXT, account_blob BLOB, "
      "password_blob BLOB);"
      "INSERT INTO browser_profile VALUES(12,3,'chrome','" + std::string(managed_profile_id) + "','owner-1',x'" +
      protect(std::string(managed_account)) + "',x'" + protect(std::string(managed_password)) + "');";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
  fs::create_directories(profile_folder() / "Default");
}

std::string ManagedProfileTest::protect(const std::string& text) const {
  auto blob = driver({"protect", text});
  EXPECT_TRUE(blob.value.is_string()) << blob.line;
  // On failure the empty text still leaves a valid x'' literal, and the EXPECT above has already
  // failed the test.
  return blob.value.is_string() ? blob.value.get<std::string>() : "";
}

}  // namespace blackbox
