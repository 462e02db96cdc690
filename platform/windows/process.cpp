#include "platform/process.hpp"

#include <optional>

#include "win.hpp"
// After windows.h, which these rely on.
#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>

namespace platform {

namespace {

using NtQueryInformationProcessFn = LONG(NTAPI*)(HANDLE, int, PVOID, ULONG, PULONG);

// ProcessCommandLineInformation: the command line of another process without
// reading its memory (Windows 8.1 and later, and Wine).
constexpr int process_command_line_information = 60;

NtQueryInformationProcessFn nt_query_information_process() noexcept {
  static const auto function = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const FARPROC found = ntdll != nullptr ? ::GetProcAddress(ntdll, "NtQueryInformationProcess") : nullptr;
    return reinterpret_cast<NtQueryInformationProcessFn>(reinterpret_cast<void*>(found));
  }();
  return function;
}

// Windows 8.1 and later answer directly.
std::optional<std::wstring> queried_command_line(NtQueryInformationProcessFn query, HANDLE process) {
  ULONG size = 0;
  query(process, process_command_line_information, nullptr, 0, &size);
  if (size < sizeof(UNICODE_STRING)) return std::nullopt;
  // UNICODE_STRING at the front, its characters right behind it; aligned
  // storage so the structure can be read in place.
  std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  if (query(process, process_command_line_information, buffer.data(), size, &size) < 0) return std::nullopt;
  const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
  if (text->Buffer == nullptr) return std::wstring();
  return std::wstring(text->Buffer, text->Length / sizeof(wchar_t));
}

template <class T>
bool read_remote(HANDLE process, const void* address, T& out) {
  SIZE_T got = 0;
  return ::ReadProcessMemory(process, address, &out, sizeof out, &got) && got == sizeof out;
}

// Elsewhere (Wine among them) the command line is read from the process's
// own parameter block, which needs PROCESS_VM_READ.
std::wstring remote_command_line(NtQueryInformationProcessFn query, HANDLE process) {
  PROCESS_BASIC_INFORMATION basic{};
  if (query(process, 0 /* ProcessBasicInformation */, &basic, sizeof basic, nullptr) < 0) return {};
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  if (basic.PebBaseAddress == nullptr || !read_remote(process, basic.PebBaseAddress, peb) ||
      peb.ProcessParameters == nullptr || !read_remote(process, peb.ProcessParameters, parameters)) {
    return {};
  }
  const UNICODE_STRING& line = parameters.CommandLine;
  if (line.Buffer == nullptr || line.Length == 0) return {};
  std::wstring text(line.Length / sizeof(wchar_t), L'\0');
  SIZE_T got = 0;
  if (!::ReadProcessMemory(process, line.Buffer, text.data(), line.Length, &got) || got != line.Length) return {};
  return text;
}

std::wstring command_line_of(HANDLE process) {
  const auto query = nt_query_information_process();
  if (query == nullptr) return {};
  if (auto line = queried_command_line(query, process)) return std::move(*line);
  return remote_command_line(query, process);
}

std::vector<std::string> split_command_line(const std::wstring& line) {
  std::vector<std::string> args;
  if (line.empty()) return args;
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(line.c_str(), &count);
  if (argv == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(win::narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

struct SnapshotEntry {
  std::wstring exe_file;
  DWORD parent = 0;
};

// The process table entry's name and parent. The snapshot is the one way
// that works for every process, protected ones included.
IoResult<std::optional<SnapshotEntry>> snapshot_entry(DWORD pid) {
  win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return win::last_error();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == pid) return SnapshotEntry{entry.szExeFile, entry.th32ParentProcessID};
  }
  if (::GetLastError() != ERROR_NO_MORE_FILES) return win::last_error();
  return std::nullopt;
}

}  // namespace

std::uint32_t current_pid() noexcept { return ::GetCurrentProcessId(); }

IoResult<std::filesystem::path> current_exe() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return win::last_error();
    // A result that fills the buffer was cut: try a larger one.
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return std::unexpected(IoError::from_os(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

IoResult<std::optional<ProcessInfo>> process_info(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto entry = snapshot_entry(pid);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!*entry) return std::nullopt;

  ProcessInfo info;
  info.name = win::narrow((*entry)->exe_file);
  if ((*entry)->parent != 0) info.parent_pid = (*entry)->parent;
  // A process we may not open (another user's, or protected) keeps start time
  // 0 and no arguments: enough to walk past, never enough to be taken for
  // the browser.
  win::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (!process.valid()) process.reset(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (process.valid()) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
      const std::int64_t seconds = win::file_time_to_unix_seconds(win::file_time_value(created));
      info.start_time = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
    }
    info.args = split_command_line(command_line_of(process.get()));
  }
  return info;
}

}  // namespace platform
