// Fixtures shared by the platform tests. On every system: a private scratch
// folder and a lock file in one. On Linux: environment variables that are put
// back when the test ends. On Windows: child processes (the platform peer, or
// the host) on pipes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/process.hpp"
#include "platform/random.hpp"
#else
#include <sys/stat.h>
#endif

namespace platform_test {

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

#ifndef _WIN32
// The permission bits of the entry itself (a link is not followed).
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}
#endif

class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    std::uint8_t bytes[8];
    platform::random_bytes(bytes);
    std::wstring name = L"platform-test-";
    for (const auto byte : bytes) name += L"0123456789abcdef"[byte & 0x0f];
    path_ = std::filesystem::temp_directory_path() / name;
    std::error_code error;
    if (!std::filesystem::create_directory(path_, error)) std::abort();
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "platform-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
#endif
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// A scratch folder with the desktop's lock file in it, opened by each
// handle the way the desktop opens it.
class LockFileTest : public ::testing::Test {
 protected:
  static platform::File open_lock_file(const std::filesystem::path& at) {
    auto file = platform::File::open(at, platform::OpenOptions{.read = true, .write = true, .create = true});
    EXPECT_TRUE(file) << file.error().debug();
    return std::move(*file);
  }

  TempDir dir;
  std::filesystem::path path = dir / "state.desktop.lock";
};

#ifdef _WIN32

// UTF-8 text as a path, whatever the narrow code page of the process.
inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The peer program, built next to the test program.
inline std::filesystem::path peer_program() {
  return platform::current_exe().value().parent_path() / L"platform_peer_windows.exe";
}

// A started peer, killed when it is still running at the end of the test.
// Its standard input is a pipe the test writes; its output a pipe the test
// reads. Pipes reach a child only through handle inheritance, so it gets
// every inheritable handle of this process, as from any launcher that
// redirects a program's streams: a test can show that ours are not among them.
class Peer {
 public:
  explicit Peer(const std::wstring& args) : Peer(peer_program(), args) {}
  Peer(const std::filesystem::path& program, const std::wstring& args) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE child_in = nullptr, child_out = nullptr;
    if (!::CreatePipe(&child_in, &stdin_, &inheritable, 0) || !::CreatePipe(&stdout_, &child_out, &inheritable, 0)) {
      std::abort();
    }
    ::SetHandleInformation(stdin_, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(stdout_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in;
    startup.hStdOutput = child_out;
    // Standard error is not read: a host writes its final error line there,
    // which must not mix with its frames.
    HANDLE null_device = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                       OPEN_EXISTING, 0, nullptr);
    startup.hStdError = null_device;
    std::wstring command = L"\"" + program.wstring() + L"\" " + args;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
      std::abort();
    }
    ::CloseHandle(child_in);
    ::CloseHandle(child_out);
    ::CloseHandle(null_device);
    ::CloseHandle(started.hThread);
    process_ = started.hProcess;
    pid_ = started.dwProcessId;
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() {
    close_stdin();
    if (::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) ::TerminateProcess(process_, 9);
    ::WaitForSingleObject(process_, INFINITE);
    ::CloseHandle(process_);
    ::CloseHandle(stdout_);
  }

  DWORD pid() const { return pid_; }
  void write(std::string_view bytes) {
    DWORD written = 0;
    if (!::WriteFile(stdin_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) std::abort();
  }
  void close_stdin() {
    if (stdin_ != nullptr) ::CloseHandle(stdin_);
    stdin_ = nullptr;
  }
  // Everything the peer writes until it closes its output.
  std::string read_all() {
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(stdout_, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
    return out;
  }
  // Exactly n bytes of output, or nothing when the output ends first.
  std::optional<std::string> read_exact(std::size_t n) {
    std::string out(n, '\0');
    std::size_t done = 0;
    DWORD got = 0;
    while (done < n && ::ReadFile(stdout_, out.data() + done, static_cast<DWORD>(n - done), &got, nullptr) && got > 0) {
      done += got;
    }
    if (done < n) return std::nullopt;
    return out;
  }
  DWORD exit_code() {
    ::WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  HANDLE process_ = nullptr;
  HANDLE stdin_ = nullptr;
  HANDLE stdout_ = nullptr;
  DWORD pid_ = 0;
};

// A native-messaging frame: the body's length in four little-endian bytes,
// then the body.
inline std::string native_frame(std::string_view body) {
  const auto size = static_cast<std::uint32_t>(body.size());
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((size >> shift) & 0xFF);
  return out.append(body);
}

// The body of the peer's next frame, or nothing when its output ends.
inline std::optional<std::string> next_frame_body(Peer& peer) {
  const auto prefix = peer.read_exact(4);
  if (!prefix) return std::nullopt;
  std::uint32_t size = 0;
  for (int i = 3; i >= 0; --i) size = (size << 8) | static_cast<std::uint8_t>((*prefix)[static_cast<std::size_t>(i)]);
  return peer.read_exact(size);
}

#else

// Sets or clears variables for the life of the object, then restores them.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A home of its own, so nothing a test does reaches the real one.
struct IsolatedHome {
  TempDir root;
  ScopedEnv env;
  IsolatedHome() {
    env.set("HOME", (root / "home").string());
    env.set("XDG_CONFIG_HOME", (root / "config").string());
    env.set("XDG_DATA_HOME", (root / "data").string());
    std::filesystem::create_directories(root / "home");
  }
};

#endif

}  // namespace platform_test
