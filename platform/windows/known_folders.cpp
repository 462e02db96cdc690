#include "platform/known_folders.hpp"

#include "win.hpp"
// After windows.h, which the shell headers rely on.
#include <knownfolders.h>
#include <shlobj.h>

namespace platform {

namespace {

using std::filesystem::path;

// Named KF_FLAG_NO_APPCONTAINER_REDIRECTION in older SDK headers.
constexpr DWORD no_package_redirection = 0x00010000;

std::optional<path> known_folder(REFKNOWNFOLDERID id, DWORD flags) {
  PWSTR raw = nullptr;
  HRESULT result = ::SHGetKnownFolderPath(id, flags, nullptr, &raw);
  if (result == E_INVALIDARG && (flags & no_package_redirection) != 0) {
    // Systems from before packaged apps (and Wine) refuse the flag they do
    // not know; they have no package redirection to turn off either.
    ::CoTaskMemFree(raw);
    raw = nullptr;
    result = ::SHGetKnownFolderPath(id, flags & ~no_package_redirection, nullptr, &raw);
  }
  std::optional<path> folder;
  if (SUCCEEDED(result) && raw != nullptr && raw[0] != L'\0') folder = path(std::wstring(raw));
  ::CoTaskMemFree(raw);
  if (folder && !folder->is_absolute()) return std::nullopt;
  return folder;
}

}  // namespace

std::optional<path> local_app_data_dir() { return known_folder(FOLDERID_LocalAppData, no_package_redirection); }

// DPAPI keeps its keys itself; this is only the Windows place for per-user
// settings that roam with the account.
std::optional<path> user_config_dir() { return known_folder(FOLDERID_RoamingAppData, no_package_redirection); }

std::optional<path> downloads_dir() {
  auto folder = known_folder(FOLDERID_Downloads, 0);
  if (!folder) return std::nullopt;
  const DWORD attributes = ::GetFileAttributesW(folder->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::nullopt;
  return folder;
}

}  // namespace platform
