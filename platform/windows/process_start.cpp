// A detached start with CreateProcessW: the command line built by the usual
// quoting rules, the caller's environment, and of its handles only the
// standard ones (a handle list on the start-up information), so a browser
// never holds the desktop lock or a log file. No window options.
#include "platform/process_start.hpp"

#include <algorithm>
#include <vector>

#include "platform/path_text.hpp"
#include "win.hpp"

namespace platform {

IoResult<void> start_detached(const std::filesystem::path& executable, std::span<const std::string> args,
                              const std::optional<std::filesystem::path>& working_folder) {
  std::string command = quote_windows_argument(path_to_utf8(executable));
  for (const auto& arg : args) command += " " + quote_windows_argument(arg);
  std::wstring command_line = win::widen(command);

  std::vector<HANDLE> inherited;
  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE handle = ::GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) continue;
    if (std::find(inherited.begin(), inherited.end(), handle) != inherited.end()) continue;
    // Only what is in the list below is passed on, so the flag reaches no
    // other start.
    if (::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) inherited.push_back(handle);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  std::vector<std::uint8_t> attribute_storage;
  DWORD flags = 0;
  if (!inherited.empty()) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attribute_storage.resize(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return win::last_error();
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      auto error = win::last_error();
      ::DeleteProcThreadAttributeList(attributes);
      return error;
    }
    startup.lpAttributeList = attributes;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.StartupInfo.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.StartupInfo.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    flags = EXTENDED_STARTUPINFO_PRESENT;
  }

  PROCESS_INFORMATION process{};
  const std::wstring folder = working_folder ? working_folder->wstring() : std::wstring();
  const BOOL started = ::CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr,
                                        inherited.empty() ? FALSE : TRUE, flags, nullptr,
                                        working_folder ? folder.c_str() : nullptr, &startup.StartupInfo, &process);
  const DWORD error = ::GetLastError();
  if (startup.lpAttributeList != nullptr) ::DeleteProcThreadAttributeList(startup.lpAttributeList);
  if (!started) return std::unexpected(IoError::from_os(static_cast<int>(error)));
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

}  // namespace platform
