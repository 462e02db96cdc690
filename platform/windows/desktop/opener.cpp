// The opener through the Windows shell: ShellExecuteExW with the default
// verb for an address or a path (a folder opens in Explorer), and
// SHOpenFolderAndSelectItems for an Explorer window with the file selected.
#include "platform/opener.hpp"

#include "../win.hpp"
#include "platform/path_text.hpp"
// After windows.h, which these rely on.
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

namespace platform::opener {

namespace {

// The shell's calls want a COM apartment on the calling thread; a thread
// that already has one of the other kind keeps it.
class ComScope {
 public:
  ComScope() noexcept : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }

 private:
  HRESULT result_;
};

IoResult<void> shell_open(const std::wstring& target) {
  ComScope com;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) return win::last_error();
  return {};
}

}  // namespace

IoResult<void> open(std::string_view target) {
  const std::wstring wide = win::widen(target);
  if (target.find("://") == std::string_view::npos &&
      ::GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES)
    return std::unexpected(IoError::custom(IoKind::NotFound, "path does not exist"));
  return shell_open(wide);
}

IoResult<bool> reveal(const std::filesystem::path& file) {
  {
    ComScope com;
    PIDLIST_ABSOLUTE item = nullptr;
    if (SUCCEEDED(::SHParseDisplayName(file.c_str(), nullptr, &item, 0, nullptr)) && item != nullptr) {
      const HRESULT shown = ::SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
      ::CoTaskMemFree(item);
      if (SUCCEEDED(shown)) return true;
    }
  }
  auto opened = open(path_to_utf8(file.parent_path()));
  if (!opened) return std::unexpected(opened.error());
  return false;
}

}  // namespace platform::opener
