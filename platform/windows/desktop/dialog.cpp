#include "platform/dialog.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../win.hpp"
#include "shopdesk/build_settings.hpp"

namespace platform::dialog {

void message_box(std::string_view title, std::string_view text, Level level) {
  if constexpr (shopdesk::build::test_seams) {
    if (const char* record = std::getenv(shopdesk::build::seam::dialog_record); record && *record) {
      static constexpr const char* names[] = {"info", "warning", "error"};
      // "N": the descriptor is not inherited by programs started later.
      if (FILE* out = ::_wfopen(win::widen(record).c_str(), L"abN")) {
        std::string line = std::string(names[static_cast<int>(level)]) + "\t" + std::string(title) + "\t" +
                           std::string(text) + "\n";
        std::fwrite(line.data(), 1, line.size(), out);
        std::fclose(out);
      }
      return;
    }
  }
  const UINT icon = level == Level::Info      ? MB_ICONINFORMATION
                    : level == Level::Warning ? MB_ICONWARNING
                                              : MB_ICONERROR;
  ::MessageBoxW(nullptr, win::widen(text).c_str(), win::widen(title).c_str(), MB_OK | icon);
}

}  // namespace platform::dialog
