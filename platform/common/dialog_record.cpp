/*
 * Stands in for message boxes in test builds: one function appends a box to a record file as a
 * tab-separated line, the other takes the answer from an environment variable. Each call reads the
 * environment afresh, and other builds skip both lookups.
 */
#include "dialog_record.hpp"

#include <cstdlib>
#include <string>

#include "platform/file.hpp"
#include "platform/path_text.hpp"
#include "shopdesk/build_settings.hpp"

namespace platform::dialog::seam {

bool recorded(std::string_view title, std::string_view text, Level level, std::span<const std::string_view> buttons) {
  if constexpr (shopdesk::build::test_seams) {
    const char* record = std::getenv(shopdesk::build::seam::dialog_record);
    if (record == nullptr || *record == '\0') return false;
    static constexpr const char* names[] = {"info", "warning", "error"};
    std::string line =
        std::string(names[static_cast<int>(level)]) + "\t" + std::string(title) + "\t" + std::string(text);
    for (const std::string_view button : buttons) line += "\t" + std::string(button);
    line += "\n";
    // Append mode keeps the lines of earlier boxes. A failed open or write is ignored, and the box
    // still counts as recorded.
    if (auto file = File::open(path_from_utf8(record), OpenOptions{.write = true, .append = true, .create = true}))
      (void)file->write_all(std::string_view(line));
    return true;
  }
  return false;
}

std::size_t recorded_choice(std::span<const std::string_view> buttons) {
  if constexpr (shopdesk::build::test_seams) {
    if (const char* choice = std::getenv(shopdesk::build::seam::dialog_choice); choice != nullptr) {
      for (std::size_t i = 0; i < buttons.size(); ++i)
        if (buttons[i] == choice) return i;
    }
  }
  // An empty list gives 0, since size() - 1 would wrap around; three buttons give 2.
  return buttons.empty() ? 0 : buttons.size() - 1;
}

}  // namespace platform::dialog::seam
