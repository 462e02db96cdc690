// What the cloud tests share: a fake cloud the service origin points at,
// the log lines the cloud code wrote, and a temporary data folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/cloud_log.hpp"
#include "cloud/server_requests.hpp"
#include "fake_cloud.hpp"
#include "platform/process.hpp"
#include "temp_state.hpp"

namespace cloud_test {

// The error text of a result, or "" when it holds a value.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  // An error with an empty text would look like success here, so tests that compare with "" rely
  // on errors having a text.
  return result ? std::string() : result.error();
}

struct LogLine {
  std::string target;
  zarn::app::LogLevel level;
  std::string message;
};

// Collects log lines for as long as it lives. It cannot be copied because the registered observer
// holds its address.
class LogCapture {
 public:
  LogCapture() {
    zarn::cloud::set_log_observer([this](std::string_view target, zarn::app::LogLevel level, std::string_view m) {
      // Guards against log calls from other threads while a test reads the lines.
      std::lock_guard lock(mutex_);
      // Copies the texts, since the views need not outlive the call.
      lines_.push_back(LogLine{std::string(target), level, std::string(m)});
    });
  }
  // Runs before the members are destroyed, so the observer is gone before the list it writes to.
  ~LogCapture() { zarn::cloud::set_log_observer(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines whose message starts with `prefix`.
  std::vector<LogLine> starting(std::string_view prefix) const {
    std::vector<LogLine> out;
    // Walks a copy, so the lock is not held while filtering.
    for (auto& l : lines())
      if (std::string_view(l.message).starts_with(prefix)) out.push_back(l);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::set_env("SHOPDESK_TEST_SERVICE_ORIGIN", fake.origin().c_str());
    // The process id separates test programs running at once, and the counter separates tests
    // within one.
    folder = std::filesystem::temp_directory_path() /
             ("cloud-test-" + std::to_string(platform::current_pid()) + "-" + std::to_string(counter()++));
    // Clears what an earlier process with the same id may have left.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
  }
  void TearDown() override {
    test_support::set_env("SHOPDESK_TEST_SERVICE_ORIGIN", std::nullopt);
    std::filesystem::remove_all(folder);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }

  std::string user_base() const { return fake.origin() + "/api/tool_api/user"; }
  std::string multistore_base() const { return fake.origin() + "/api/multistore_api"; }

  fake_cloud::FakeCloud fake;
  // Declared after the fake cloud, so it is destroyed first.
  LogCapture log;
  std::filesystem::path folder;
};

}  // namespace cloud_test
