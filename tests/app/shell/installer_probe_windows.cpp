// Stands in for the signed installer program in the Windows install test:
// writes, one a line, its own path, its working folder and each argument
// into the file SHOPDESK_INSTALLER_RECORD names, then ends.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t* record = ::_wgetenv(L"SHOPDESK_INSTALLER_RECORD");
  if (record == nullptr) return 2;
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  wchar_t folder[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, folder);
  std::string text = utf8(self) + "\n" + utf8(folder) + "\n";
  for (int i = 1; i < argc; ++i) text += utf8(argv[i]) + "\n";
  // Written whole under another name, then renamed: the test sees all or nothing.
  const std::wstring partial = std::wstring(record) + L".partial";
  FILE* out = ::_wfopen(partial.c_str(), L"wb");
  if (out == nullptr) return 3;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
  return ::MoveFileExW(partial.c_str(), record, MOVEFILE_REPLACE_EXISTING) ? 0 : 3;
}
