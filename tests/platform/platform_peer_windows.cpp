// A second process for the Windows platform tests:
//   platform_peer_windows probe PATH   exit 0 when another handle holds the
//                                      lock and try_lock fails, 1 when free
//   platform_peer_windows wait         blocks until standard input ends
//   platform_peer_windows echo         copies standard input to output
//   platform_peer_windows record FILE HANDLE ARG...
//                                      writes to FILE, one a line: its working
//                                      folder, whether HANDLE (a number) is a
//                                      handle of this process, then every ARG
//                                      as it arrived
//   platform_peer_windows browser [--user-data-dir=DIR]... -- PROGRAM ARG...
//                                      plays the browser a host walks up to:
//                                      starts PROGRAM with this process's
//                                      standard streams and exits with its code
// Exit 3 reports an unexpected error.
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include <windows.h>

#include "platform/file.hpp"
#include "platform/stdio.hpp"

namespace {

int probe(const wchar_t* path) {
  auto file = platform::File::open(path, platform::OpenOptions{.read = true, .write = true});
  if (!file) return 3;
  const auto held = file->locked_by_other();
  const auto taken = file->try_lock();
  if (!held || !taken) return 3;
  if (*held && !*taken) return 0;
  if (!*held && *taken) return 1;
  return 3;
}

int copy_stdin(bool echo) {
  platform::prepare_binary_stdio();
  std::uint8_t buffer[4096];
  for (;;) {
    const auto got = platform::read_stdin(buffer);
    if (!got) return 3;
    if (*got == 0) return 0;
    if (echo && !platform::write_stdout(std::span(buffer, *got))) return 3;
  }
}

std::string utf8(std::wstring_view text) {
  std::string out(static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                                                 nullptr, 0, nullptr, nullptr)),
                  '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), static_cast<int>(out.size()),
                        nullptr, nullptr);
  return out;
}

int record(int argc, wchar_t** argv) {
  // Looked at before this program opens a handle of its own: the C runtime
  // opens files inheritable, and the record file's handle can take the very
  // number the parent's handle had.
  const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(argv[3], nullptr, 10)));
  DWORD flags = 0;
  const bool inherited = ::GetHandleInformation(handle, &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  wchar_t folder[MAX_PATH];
  const DWORD length = ::GetCurrentDirectoryW(MAX_PATH, folder);
  out << utf8(std::wstring_view(folder, length)) << '\n';
  out << (inherited ? "inherited" : "not inherited") << '\n';
  for (int i = 4; i < argc; ++i) out << utf8(argv[i]) << '\n';
  return out ? 0 : 3;
}

int browser(int argc, wchar_t** argv) {
  int command = 0;
  for (int i = 2; i < argc && command == 0; ++i) {
    if (std::wstring_view(argv[i]) == L"--") command = i + 1;
  }
  if (command == 0 || command >= argc) return 2;
  // The test's arguments hold neither quotes nor a trailing backslash, so
  // quoting each is enough.
  std::wstring line;
  for (int i = command; i < argc; ++i) line += (line.empty() ? L"\"" : L" \"") + std::wstring(argv[i]) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) return 3;
  ::CloseHandle(started.hThread);
  ::WaitForSingleObject(started.hProcess, INFINITE);
  DWORD code = 3;
  ::GetExitCodeProcess(started.hProcess, &code);
  ::CloseHandle(started.hProcess);
  return static_cast<int>(code);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring_view mode = argc > 1 ? argv[1] : L"";
  if (mode == L"probe" && argc == 3) return probe(argv[2]);
  if (mode == L"wait") return copy_stdin(false);
  if (mode == L"echo") return copy_stdin(true);
  if (mode == L"record" && argc >= 4) return record(argc, argv);
  if (mode == L"browser") return browser(argc, argv);
  return 2;
}
