// What every black-box test of the host needs: a private user (HOME and the
// XDG folders), the host under the fake extension, the desktop driver, and
// direct reads of the state database.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_extension.hpp"

namespace blackbox {

namespace fs = std::filesystem;
using nlohmann::json;

inline const fs::path host_path = SHOPDESK_HOST_PATH;
inline const fs::path driver_path = SHOPDESK_DRIVER_PATH;

std::string v1_origin();
std::string official_origin();
std::string dispatch_origin();

// Seconds since the epoch, as the host stamps leases and claims.
std::int64_t unix_now();

// A frame's body, or the receive error's name in angle brackets.
std::string body_or_error(const std::expected<peers::Frame, peers::RecvError>& frame);

// The shop a dispatch session names: one account and subject, any shop.
json session_of(const std::string& shop);

// A fresh HOME, XDG_DATA_HOME and XDG_CONFIG_HOME, removed afterwards.
class UserFolders {
 public:
  UserFolders();
  ~UserFolders();
  UserFolders(const UserFolders&) = delete;
  UserFolders& operator=(const UserFolders&) = delete;

  fs::path home() const { return root_ / "home"; }
  fs::path data_home() const { return root_ / "data"; }
  fs::path config_home() const { return root_ / "config"; }
  fs::path data_dir() const { return data_home() / "com.zarn.shopdesk"; }
  fs::path state_path() const { return data_dir() / "state.sqlite3"; }
  std::map<std::string, std::optional<std::string>> env() const;

 private:
  fs::path root_;
};

// One line a driver command printed, parsed.
struct DriverOutput {
  std::optional<peers::ExitCode> exit;
  std::string line;
  json value;  // discarded when the line is not JSON
  std::string diagnostics;  // what a failed command wrote to stderr
  std::string error() const;  // the "error" text, or "" when there is none
};

// Runs one driver command as the given user, to its end.
DriverOutput run_driver(const UserFolders& folders, std::vector<std::string> args);

// A driver holding the desktop lock until its input closes or it is killed.
struct LockHolder {
  peers::ChildProcess process;
  json held;  // its first line: {"ok":true} (+ "childPid")
};

// The frames the host answers v1 requests with, as the host must write them.
std::string ok_reply(const json& data);
std::string error_reply(std::string_view text);

// Result rows as text (NULL as nullopt).
using Row = std::vector<std::optional<std::string>>;
std::vector<Row> query(const fs::path& database, const std::string& sql);
void execute(const fs::path& database, const std::string& sql);

// Names parameterised cases by their `name` field.
struct ByName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& param_info) const {
    return param_info.param.name;
  }
};

class HostTest : public ::testing::Test {
 protected:
  peers::FakeExtension start_host(std::optional<std::string> origin = v1_origin(),
                                  std::vector<std::string> extra_args = {});
  // Sends one frame and returns the body of the next one; a missing reply
  // comes back as "<timeout>" / "<end of output>" so comparisons show it.
  static std::string exchange(peers::FakeExtension& host, std::string_view request);

  DriverOutput driver(std::vector<std::string> args) const { return run_driver(user, std::move(args)); }
  // Fails the test unless the driver takes the lock.
  LockHolder hold_lock(std::vector<std::string> extra_args = {}) const;
  std::int64_t create_task(const std::string& subject) const;

  UserFolders user;
};

}  // namespace blackbox
