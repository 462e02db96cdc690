// What Windows gives browser discovery: the known-folder variables, the
// fixed drives (GetLogicalDrives, GetDriveTypeW) and the process snapshot,
// with each matched process's image path read only when it is asked for.

#include "../common/browser_discovery_backend.hpp"
#include "platform/browser_discovery.hpp"
#include "win.hpp"
// After windows.h, which it relies on.
#include <tlhelp32.h>

namespace platform::browser_discovery {

namespace {

namespace fs = std::filesystem;

std::optional<std::wstring> environment_value(const wchar_t* name) {
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    const DWORD got = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (got == 0) {
      // Set to the empty text is still set.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (got < value.size()) {
      value.resize(got);
      return value;
    }
    value.resize(got);
  }
}

std::vector<fs::path> system_fixed_drive_roots() {
  std::vector<fs::path> roots;
  const DWORD mask = ::GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if ((mask & (DWORD{1} << i)) == 0) continue;
    const wchar_t root[] = {static_cast<wchar_t>(L'A' + i), L':', L'\\', L'\0'};
    if (::GetDriveTypeW(root) == DRIVE_FIXED) roots.emplace_back(root);
  }
  return roots;
}

std::vector<RunningProcess> system_running_processes() {
  std::vector<RunningProcess> processes;
  win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry))
    processes.push_back({entry.th32ProcessID, win::narrow(entry.szExeFile)});
  return processes;
}

std::optional<fs::path> system_executable_of(std::uint32_t pid) {
  win::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return std::nullopt;
  std::wstring image(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 6; ++attempt) {
    DWORD size = static_cast<DWORD>(image.size());
    if (::QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) {
      image.resize(size);
      return fs::path(image);
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    image.resize(image.size() * 2);
  }
  return std::nullopt;
}

}  // namespace

namespace backend {

std::vector<fs::path> known_folders() {
  std::vector<fs::path> folders;
  for (const wchar_t* name : {L"APPDATA", L"LOCALAPPDATA", L"ProgramFiles(x86)", L"ProgramFiles"})
    if (auto value = environment_value(name)) folders.emplace_back(std::move(*value));
  return folders;
}

bool runnable(const fs::path&) { return true; }

const bool has_path_commands = false;

std::vector<fs::path> path_folders() { return {}; }

}  // namespace backend

Sources system_sources() {
  return Sources{.fixed_drive_roots = system_fixed_drive_roots,
                 .running_processes = system_running_processes,
                 .executable_of = system_executable_of};
}

}  // namespace platform::browser_discovery
