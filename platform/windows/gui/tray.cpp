// The tray on Windows: Shell_NotifyIconW on a message-only window of the
// calling thread, whose message loop then runs the menu. The menu opens on
// the icon's context-menu event (right click, or the keyboard); a choice
// comes back from TrackPopupMenu and goes to the handler there. The picture
// is the PNG itself, made into an icon by CreateIconFromResourceEx. The
// test seam (tray.hpp; test builds only) writes tray.txt; items are
// activated through `activate`, as the menu would.
#include <platform/tray.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../win.hpp"
#include "shopdesk/build_settings.hpp"
// After windows.h, which it relies on.
#include <shellapi.h>

namespace platform {
namespace {

constexpr UINT icon_message = WM_APP + 1;
constexpr UINT first_item = 1;
constexpr const wchar_t* window_class = L"ZarnShopdeskTray";

// Without these (older headers), the icon's messages stay the old kind.
constexpr UINT notify_version_4 = 4;

class NotifyTray final : public Tray {
 public:
  explicit NotifyTray(TraySpec spec) : spec_(std::move(spec)) {}

  ~NotifyTray() override {
    if (added_) ::Shell_NotifyIconW(NIM_DELETE, &data_);
    if (window_ != nullptr) ::DestroyWindow(window_);
    if (icon_ != nullptr) ::DestroyIcon(icon_);
  }

  IoResult<void> build() {
    static const ATOM registered = [] {
      WNDCLASSEXW cls{};
      cls.cbSize = sizeof cls;
      cls.lpfnWndProc = &NotifyTray::window_proc;
      cls.hInstance = ::GetModuleHandleW(nullptr);
      cls.lpszClassName = window_class;
      return ::RegisterClassExW(&cls);
    }();
    if (registered == 0) return win::last_error();
    window_ = ::CreateWindowExW(0, window_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                ::GetModuleHandleW(nullptr), nullptr);
    if (window_ == nullptr) return win::last_error();
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));

    if (!spec_.image_png.empty()) {
      // 0x00030000: the icon format version CreateIconFromResourceEx expects.
      icon_ = ::CreateIconFromResourceEx(const_cast<BYTE*>(spec_.image_png.data()),
                                         static_cast<DWORD>(spec_.image_png.size()), TRUE, 0x00030000, 0, 0,
                                         LR_DEFAULTCOLOR);
      if (icon_ == nullptr) return win::last_error();
    }

    data_.cbSize = sizeof data_;
    data_.hWnd = window_;
    data_.uID = 1;
    data_.uFlags = NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP | (icon_ != nullptr ? NIF_ICON : 0);
    data_.uCallbackMessage = icon_message;
    data_.hIcon = icon_;
    copy_tooltip(spec_.tooltip);
    if (!::Shell_NotifyIconW(NIM_ADD, &data_))
      return std::unexpected(IoError::custom(IoKind::Other, "the notification area refused the icon"));
    added_ = true;
    data_.uVersion = notify_version_4;
    ::Shell_NotifyIconW(NIM_SETVERSION, &data_);
    if constexpr (shopdesk::build::test_seams) return write_test_state();
    return {};
  }

  void activate(std::string_view item_id) override {
    if (spec_.on_item) spec_.on_item(item_id);
  }

  void set_tooltip(std::string_view tooltip) override {
    spec_.tooltip = std::string(tooltip);
    copy_tooltip(spec_.tooltip);
    data_.uFlags = NIF_TIP | NIF_SHOWTIP;
    if (added_) ::Shell_NotifyIconW(NIM_MODIFY, &data_);
    if constexpr (shopdesk::build::test_seams) (void)write_test_state();
  }

 private:
  void copy_tooltip(std::string_view tooltip) {
    const std::wstring wide = win::widen(tooltip);
    const std::size_t length = std::min(wide.size(), std::size(data_.szTip) - 1);
    wide.copy(data_.szTip, length);
    data_.szTip[length] = L'\0';
  }

  void show_menu() {
    HMENU menu = ::CreatePopupMenu();
    if (menu == nullptr) return;
    for (UINT i = 0; i < spec_.items.size(); ++i)
      ::AppendMenuW(menu, MF_STRING, first_item + i, win::widen(spec_.items[i].text).c_str());
    POINT at{};
    ::GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only if our window is
    // in the foreground.
    ::SetForegroundWindow(window_);
    const UINT chosen = static_cast<UINT>(::TrackPopupMenu(
        menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window_, nullptr));
    ::DestroyMenu(menu);
    if (chosen >= first_item && chosen - first_item < spec_.items.size())
      activate(spec_.items[chosen - first_item].id);
  }

  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<NotifyTray*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && message == icon_message) {
      const UINT event = LOWORD(lparam);
      if (event == WM_CONTEXTMENU || event == WM_RBUTTONUP) self->show_menu();
      return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
  }

  IoResult<void> write_test_state() const {
    const char* dir = std::getenv(shopdesk::build::seam::tray_dir);
    if (dir == nullptr || *dir == '\0') return {};
    std::ofstream out(std::filesystem::path(win::widen(dir)) / "tray.txt", std::ios::trunc | std::ios::binary);
    out << "tooltip=" << spec_.tooltip << '\n';
    for (const TrayItem& item : spec_.items) out << "item=" << item.id << ' ' << item.text << '\n';
    if (!out) return std::unexpected(IoError::custom(IoKind::Other, "cannot write tray.txt"));
    return {};
  }

  TraySpec spec_;
  HWND window_ = nullptr;
  HICON icon_ = nullptr;
  NOTIFYICONDATAW data_{};
  bool added_ = false;
};

}  // namespace

IoResult<std::unique_ptr<Tray>> create_tray(TraySpec spec) {
  auto tray = std::make_unique<NotifyTray>(std::move(spec));
  if (auto built = tray->build(); !built) return std::unexpected(built.error());
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace platform
