// The entries every encrypted archive test writes and reads back, on both
// builds: the Linux test writes and reads in one process; the Windows test
// program writes under Wine and zip_check_host.cpp reads the archive with
// libzip on the Linux side, with the same password.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarn::testing::zip_cases {

inline constexpr std::uint64_t limit = 2'097'152;
inline constexpr const char* password = "0123456789abcdef0123456789abcdef";
inline constexpr const char* wrong_password = "fedcba9876543210fedcba9876543210";

inline std::string numbered_lines(std::size_t size) {
  std::string out;
  for (std::size_t line = 0; out.size() < size; ++line) out += "[line " + std::to_string(line) + "] event=sample\n";
  out.resize(size);
  return out;
}

struct Entry {
  std::string name;
  std::string content;
};

inline std::vector<Entry> entries() {
  return {
      {"empty.log", ""},
      {"small.log", "[2026-12-14][09:05:07.042][desktop][INFO] pid=1 event=x\n"},
      {"exactly-limit.log", numbered_lines(limit)},
      {"big.log", numbered_lines(3 * 1024 * 1024)},
  };
}

}  // namespace zarn::testing::zip_cases
