#include "platform/dialog.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "../../common/dialog_record.hpp"
#include "../win.hpp"

namespace platform::dialog {

namespace {

UINT icon_of(Level level) {
  return level == Level::Info ? MB_ICONINFORMATION : level == Level::Warning ? MB_ICONWARNING : MB_ICONERROR;
}

// MessageBoxW knows only its own button texts: a hook on the box's thread
// renames them as the box comes up.
using Relabel = std::vector<std::pair<int, std::wstring>>;  // control id, text
thread_local const Relabel* relabel_now = nullptr;

LRESULT CALLBACK on_box_event(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HCBT_ACTIVATE && relabel_now != nullptr) {
    const auto box = reinterpret_cast<HWND>(wparam);
    for (const auto& [id, text] : *relabel_now) ::SetDlgItemTextW(box, id, text.c_str());
    relabel_now = nullptr;  // once: later activations are the box's own
  }
  return ::CallNextHookEx(nullptr, code, wparam, lparam);
}

}  // namespace

void message_box(std::string_view title, std::string_view text, Level level) {
  if (seam::recorded(title, text, level, {})) return;
  ::MessageBoxW(nullptr, win::widen(text).c_str(), win::widen(title).c_str(), MB_OK | icon_of(level));
}

std::size_t choose(std::string_view title, std::string_view text, Level level,
                   std::span<const std::string_view> buttons) {
  if (buttons.empty()) return 0;
  if (seam::recorded(title, text, level, buttons)) return seam::recorded_choice(buttons);
  // The box kinds whose last button is the cancel one, which Escape and the
  // close button answer.
  struct Kind {
    UINT style;
    std::array<int, 3> ids;
  };
  static constexpr std::array<Kind, 3> kinds{{{MB_OK, {IDOK, 0, 0}},
                                              {MB_OKCANCEL | MB_DEFBUTTON2, {IDOK, IDCANCEL, 0}},
                                              {MB_YESNOCANCEL | MB_DEFBUTTON3, {IDYES, IDNO, IDCANCEL}}}};
  const std::size_t count = buttons.size() < kinds.size() ? buttons.size() : kinds.size();
  const Kind& kind = kinds[count - 1];
  Relabel relabel;
  for (std::size_t i = 0; i < count; ++i) relabel.emplace_back(kind.ids[i], win::widen(buttons[i]));
  HHOOK hook = ::SetWindowsHookExW(WH_CBT, on_box_event, nullptr, ::GetCurrentThreadId());
  relabel_now = &relabel;
  const int answer =
      ::MessageBoxW(nullptr, win::widen(text).c_str(), win::widen(title).c_str(), kind.style | icon_of(level));
  relabel_now = nullptr;
  if (hook != nullptr) ::UnhookWindowsHookEx(hook);
  for (std::size_t i = 0; i < count; ++i)
    if (kind.ids[i] == answer) return i;
  return count - 1;
}

}  // namespace platform::dialog
