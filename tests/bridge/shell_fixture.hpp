// A private HOME with the program set up over HeadlessShell, and readers of
// what it wrote.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "diagnostic_logs.hpp"
#include "diagnostics/task_diagnostics.hpp"
#include "headless_app.hpp"
#include "platform/dialog.hpp"
#include "temp_state.hpp"

namespace zarn::testing {

inline std::string body_text(const shell::HttpReply& reply) { return reply.body; }
// The JSON string an error reply carries.
inline std::string error_text(const shell::HttpReply& reply) {
  auto parsed = shell::Json::parse(reply.body, nullptr, false);
  return parsed.is_string() ? parsed.get<std::string>() : "<not an error: " + reply.body + ">";
}

class ShellTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args = {"zarn-shopdesk"}) {
    app_ = std::make_unique<HeadlessApp>(app::SetupOptions{.args = std::move(args), .guard_name = guard_});
  }

  std::filesystem::path data_dir() const { return home_.root() / "data" / "com.zarn.shopdesk"; }

  // Every line the category's files hold ("" for every category), in the
  // order written.
  std::string log_text(std::string_view prefix) const {
    return test_support::diagnostic_text(data_dir() / "logs", prefix);
  }

  static std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
  }

  std::string pid_text() const { return std::to_string(app::process_id()); }

  // Whether the start-with-session entry is written: a file in the private
  // HOME on Linux; on Windows a Run value, which lives in the registry.
  bool autostart_entry_written() const {
#ifdef _WIN32
    return app_->app().autostart().is_enabled().value_or(true);
#else
    return std::filesystem::exists(home_.root() / "config" / "autostart" / "com.zarn.shopdesk.desktop");
#endif
  }

#ifdef _WIN32
  // The registry is not the test's private folder: an entry left behind
  // would outlast the run, and the prefix's boot would start the program.
  // Not TearDown: the fixtures built on this one have their own.
  ~ShellTest() override {
    if (app_ && app_->setup()) (void)app_->app().autostart().disable();
  }
#endif

  test_support::TempHome home_;
  std::string guard_ = private_guard_name();
  std::unique_ptr<HeadlessApp> app_;
};

}  // namespace zarn::testing
