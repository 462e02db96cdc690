// A logs folder and a Downloads folder of their own, files dated relative
// to a given instant or to today (UTC+8), and an opener whose reveal answer
// the test chooses.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "desktop_core/diagnostic_file.hpp"
#include "platform/clock.hpp"
#include "shell/plugins/plugins.hpp"
#include "zip_cases.hpp"

namespace zarn::testing {

// The name of segment 1 of `category` dated `days_ago` days before the day
// (UTC+8) of `unix_seconds`.
inline std::string dated_name(desktop_core::DiagnosticCategory category, int days_ago, std::int64_t unix_seconds) {
  const auto today = platform::civil_date_from_unix(unix_seconds, platform::utc_plus_8_seconds);
  const auto day =
      platform::civil_from_days(platform::days_from_civil(today.year, today.month, today.day) - days_ago);
  return desktop_core::diagnostic_segment_name(category, day, 1);
}
// The same before today.
inline std::string dated_name(desktop_core::DiagnosticCategory category, int days_ago) {
  return dated_name(category, days_ago, *platform::unix_seconds());
}

// Text lines numbered from 0, so any cut or shifted copy shows.
using zip_cases::numbered_lines;

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class ScriptedOpener final : public shell::Opener {
 public:
  enum class Reveal { Selected, FolderOnly, Fails };
  explicit ScriptedOpener(Reveal reveal = Reveal::Selected) : reveal_(reveal) {}

  shell::Result<void, std::string> open(std::string_view) override { return {}; }
  shell::Result<bool, std::string> reveal(const std::filesystem::path& file) override {
    std::lock_guard lock(mutex_);
    revealed_.push_back(file);
    if (reveal_ == Reveal::Fails) return std::unexpected(std::string("no file manager"));
    return reveal_ == Reveal::Selected;
  }
  std::vector<std::filesystem::path> revealed() const {
    std::lock_guard lock(mutex_);
    return revealed_;
  }

 private:
  Reveal reveal_;
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> revealed_;
};

class ExportFolders : public ::testing::Test {
 protected:
  ExportFolders() {
    std::filesystem::create_directories(logs_);
    std::filesystem::create_directories(downloads_);
  }
  ~ExportFolders() override {
    std::error_code error;
    std::filesystem::remove_all(root_, error);
  }

  static std::filesystem::path fresh_root() {
    std::random_device random;
    return std::filesystem::temp_directory_path() /
           ("diagnostics-export-" + std::to_string(random()) + std::to_string(random()));
  }

  std::filesystem::path root_ = fresh_root();
  std::filesystem::path logs_ = root_ / "data" / "logs";
  std::filesystem::path downloads_ = root_ / "Downloads";
};

}  // namespace zarn::testing
