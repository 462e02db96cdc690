// A modal message box. Test seam (test builds only): when ZARN_DIALOG_RECORD
// names a file, the box is appended to it as one line
// "<level>\t<title>\t<text>" and the call returns at once.
#pragma once

#include <string_view>

namespace platform::dialog {

enum class Level { Info, Warning, Error };

// Returns when the user has closed the box.
void message_box(std::string_view title, std::string_view text, Level level);

}  // namespace platform::dialog
