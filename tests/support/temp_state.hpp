// A private data folder per test: HOME and the XDG folders point into a
// fresh temporary directory, so nothing touches the real user's files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "desktop_core/state.hpp"

namespace test_support {

// Sets (a value) or clears (nullopt) an environment variable of this process.
inline void set_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // An empty value removes the variable.
  _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
#endif
}

// Gives an environment variable a value (or none) while it lives, then puts
// back what the variable was.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    set_env(name_, value);
  }
  ~ScopedEnv() { set_env(name_, saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Removes what it can of a folder tree, leaving what cannot go yet. A
// program set up in a test leaves files open until the process ends (its
// worker threads run for the process's life, as in the program itself); on
// Windows such a file is only marked for deletion and stays listed, and
// libstdc++'s remove_all then walks the folder again and again.
inline void remove_tree(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) remove_tree(entry.path());
    std::filesystem::remove(entry.path(), ec);
  }
  std::filesystem::remove(folder, ec);
}

#ifdef _WIN32
// Windows takes the data folder from the known folder Local AppData, which
// the Wine prefix of the tests defines as this variable (scripts/wine-run.sh).
inline constexpr const char* local_app_data_variable = "SHOPDESK_TEST_LOCAL_APPDATA";
#endif

class TempHome {
 public:
  TempHome() {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() / ("shopdesk-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(root_);
#ifdef _WIN32
    // The known folder must exist to be reported.
    std::filesystem::create_directories(root_ / "data");
    env_.emplace_back(local_app_data_variable, (root_ / "data").string());
#else
    env_.emplace_back("HOME", root_.string());
    env_.emplace_back("XDG_DATA_HOME", (root_ / "data").string());
    env_.emplace_back("XDG_CONFIG_HOME", (root_ / "config").string());
#endif
  }
  ~TempHome() {
    remove_tree(root_);
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  // A deque: its elements never move, and a ScopedEnv cannot.
  std::deque<ScopedEnv> env_;
};

// An opened state database in a private folder, with a raw connection for
// arranging rows and reading them back.
class StateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto path = desktop_core::state_database_path();
    ASSERT_TRUE(path.has_value());
    auto store = desktop_core::open_state_database(*path);
    ASSERT_TRUE(store.has_value());
    store_ = *store;
    auto db = desktop_core::connect_state_database(store_.path);
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
  }

  void exec(const std::string& sql) {
    auto done = db_.exec(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().debug();
  }

  std::int64_t scalar(const std::string& sql) {
    auto stmt = db_.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    auto v = stmt->column_int64(0);
    EXPECT_TRUE(v.has_value()) << sql;
    return v.value_or(-1);
  }

  std::string text(const std::string& sql) {
    auto stmt = db_.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    auto v = stmt->column_optional_text(0);
    EXPECT_TRUE(v.has_value()) << sql;
    return v && *v ? **v : std::string("<null>");
  }

  static std::int64_t now() { return *desktop_core::current_unix_seconds(); }

  TempHome home_;
  desktop_core::StateStore store_;
  desktop_core::sql::Connection db_;
};

}  // namespace test_support
