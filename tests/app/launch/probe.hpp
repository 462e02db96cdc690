// Reading what the probe program recorded about its own start.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_state.hpp"

namespace launch_test {

inline const std::filesystem::path probe_program = SHOPDESK_LAUNCH_PROBE;

struct ProbeRecord {
  std::vector<std::string> args;
  std::string cwd;
  std::vector<int> fds;
  bool session_leader = false;
};

// Points the probe's record at `file` for programs started from now on.
inline void record_probe_into(const std::filesystem::path& file) {
  test_support::set_env("SHOPDESK_PROBE_RECORD", file.string());
}

// The record once the probe wrote it (it runs detached, so it may still be
// starting); none when it never appears.
inline std::optional<ProbeRecord> wait_for_probe(const std::filesystem::path& file) {
  for (int i = 0; i < 300 && !std::filesystem::exists(file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(file);
  if (!in) return std::nullopt;
  ProbeRecord record;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    const auto key = line.substr(0, eq);
    const auto value = line.substr(eq + 1);
    if (key == "arg") record.args.push_back(value);
    if (key == "cwd") record.cwd = value;
    if (key == "fd") record.fds.push_back(std::stoi(value));
    if (key == "session_leader") record.session_leader = value == "yes";
  }
  std::sort(record.fds.begin(), record.fds.end());
  return record;
}

}  // namespace launch_test
