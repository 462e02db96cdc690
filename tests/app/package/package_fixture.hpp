// Small package folders and archives for the package tests: a manifest with
// the managed extension's public key (that of tests/peers/extension/keys/
// official.pem), and ZIP files written entry by entry with libzip.
#pragma once

#include <zip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace package_test {

namespace fs = std::filesystem;

inline constexpr std::string_view managed_key =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAtGo4H+A7oMvYit62ykI/48u6AqrWwabihb1DZ+B1dWXFh2npJAGzA1lYuJ4QTfbYKt5Xm"
    "lMLeCSzanua+icwr0euCV+RbYs+eOYdqKBFgy3sY0PZAuNKkhGqlpHroskAxmrfziwaeIWYSEisJvExbXR6maO6wBslya+w9wJnonDpJbae16aE+"
    "TbMP0BH5H9/JO3klVVtBGR6jT69SZLHRHafum0v8VhZCJlLrnAfAQtYpJUY+z/+Vzv81VD5jMbZTPQpACRJj0AqvEDBNXMJuDv91IC+XGQQXkvPy"
    "KAggPcYin0IUfcpqzsaHYjZRuFJTSbVrUq5srKFIeh0GbJYgQIDAQAB";
// The key of another test extension (keys/v1.pem).
inline constexpr std::string_view other_key =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA11ieWNxXTohRPNWdcmsMbSrkyngi0+N6/UcjrgBDnwKTINqVGqIBaYiFr5+2FVPynA2cY"
    "vjM/8NtPnJAUAE55VyrfRzWp7VbgouEstl7RF4G+yeKFh/XyOur7CTnSMR4FXzK+sZJGv51w/vKFhq2EkbQwpcCbUQmgj9DSKE+nwxSa598hA0J"
    "ZLpmI80NRIx09fuPDXCnPTf7ZnvlFP/pDOSet6DJzJ4n7QvOmJyObsAQOqA03yRczVI5+4S+wbkSSKnB/bI96uHdV4V+n+KwS1W6XzvtDzsUe9H"
    "mjVbTw8Cyu5ncqiw9iamVezfbOJNmjW6+rM6EEPeZVWNWnkxBbwIDAQAB";

inline std::string manifest_text(std::string_view version, std::string_view key = managed_key,
                                 std::vector<std::string> permissions = {"nativeMessaging"}) {
  return nlohmann::ordered_json{{"manifest_version", 3},
                                {"name", "test package"},
                                {"version", version},
                                {"key", key},
                                {"permissions", permissions}}
      .dump();
}

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A package folder holding just a manifest of that version.
inline void write_package(const fs::path& folder, std::string_view version) {
  write_file(folder / "manifest.json", manifest_text(version));
}

struct Entry {
  std::string name;
  std::string data;
  bool symlink = false;
  bool cp437 = false;  // the name's bytes as they are, without the UTF-8 flag
};

// Folder entries are names ending in "/". `renames` replaces name bytes in
// the written file afterwards (same length), which is how an archive with
// one name twice is made: libzip itself refuses to write one.
inline void write_zip(const fs::path& path, const std::vector<Entry>& entries,
                      const std::vector<std::pair<std::string, std::string>>& renames = {}) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const auto& entry : entries) {
    const zip_flags_t encoding = entry.cp437 ? ZIP_FL_ENC_CP437 : ZIP_FL_ENC_UTF_8;
    zip_int64_t index = 0;
    if (entry.name.ends_with('/')) {
      index = zip_dir_add(archive, entry.name.c_str(), encoding);
    } else {
      zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
      index = zip_file_add(archive, entry.name.c_str(), source, encoding);
    }
    ASSERT_GE(index, 0) << entry.name << ": " << zip_strerror(archive);
    if (entry.symlink) {
      ASSERT_EQ(zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                                 0120777u << 16),
                0);
    }
  }
  ASSERT_EQ(zip_close(archive), 0);
  if (renames.empty()) return;
  std::string bytes = read_text(path);
  for (const auto& [from, to] : renames) {
    ASSERT_EQ(from.size(), to.size());
    for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size()))
      bytes.replace(at, from.size(), to);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A fresh folder under the system's temporary folder, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("package-test-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code error;
    fs::remove_all(path_, error);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Names directly inside a folder, sorted; empty when it does not exist.
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A child process whose command line carries the argument, run as another
// account when given one (the caller is root); ended by the test.
class ProcessWithArgument {
 public:
  explicit ProcessWithArgument(const std::string& argument, std::optional<::uid_t> account = std::nullopt) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);  // its own group, so the sleep inside ends with it
      if (account && (::setgroups(0, nullptr) != 0 || ::setresgid(*account, *account, *account) != 0 ||
                      ::setresuid(*account, *account, *account) != 0))
        ::_exit(126);
      ::execl("/bin/sh", "sh", "-c", "sleep 60; :", argument.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    // Until exec has happened the child's command line is still ours.
    for (int i = 0; i < 200 && read_text("/proc/" + std::to_string(pid_) + "/cmdline").find(argument) ==
                                   std::string::npos;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~ProcessWithArgument() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ProcessWithArgument(const ProcessWithArgument&) = delete;
  ProcessWithArgument& operator=(const ProcessWithArgument&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace package_test
