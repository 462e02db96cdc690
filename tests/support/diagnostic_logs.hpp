// The diagnostic files of a logs folder, read in the order their lines were
// written. A category's log is split by calendar day (UTC+8) and, within a
// day, into segments: "<category>-<YYYY-MM-DD>.log" is segment 1 and
// "<category>-<YYYY-MM-DD>-<NN>.log" segment NN. A test that runs across
// midnight UTC+8 therefore finds its lines in two days' files, and neither
// folder order nor name order is the order of writing ("-02.log" sorts
// before ".log", "-100" before "-99").
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace test_support {

// The dated files whose category begins with `prefix` ("" for every
// category), by day, then segment; of several categories, those of one day
// come category by category.
inline std::vector<std::filesystem::path> diagnostic_files(const std::filesystem::path& logs,
                                                           std::string_view prefix) {
  static const std::regex dated(R"(([a-z]+(?:-[a-z]+)*)-(\d{4}-\d{2}-\d{2})(?:-(\d+))?\.log)");
  struct File {
    std::string date;
    std::string category;
    std::uint64_t segment;
    std::filesystem::path path;
  };
  std::vector<File> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(logs, error)) {
    const std::string name = entry.path().filename().string();
    std::smatch parts;
    if (!entry.is_regular_file(error) || !std::regex_match(name, parts, dated)) continue;
    if (!parts[1].str().starts_with(prefix)) continue;
    files.push_back({parts[2], parts[1], parts[3].matched ? std::stoull(parts[3]) : 1, entry.path()});
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
    return std::tie(a.date, a.category, a.segment) < std::tie(b.date, b.category, b.segment);
  });
  std::vector<std::filesystem::path> paths;
  for (auto& file : files) paths.push_back(std::move(file.path));
  return paths;
}

// Their whole text, one file after the other; empty when there is none.
inline std::string diagnostic_text(const std::filesystem::path& logs, std::string_view prefix) {
  std::string all;
  for (const auto& path : diagnostic_files(logs, prefix)) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

}  // namespace test_support
