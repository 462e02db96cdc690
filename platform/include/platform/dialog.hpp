// Modal message boxes. Test seam (test builds only): when ZARN_DIALOG_RECORD
// names a file, the box is appended to it as one line
// "<level>\t<title>\t<text>", a choice with "\t<button>" for each of its
// buttons, and the call returns at once; a choice then answers the button
// whose text ZARN_DIALOG_CHOICE holds, else the last one, as Escape would.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace platform::dialog {

enum class Level { Info, Warning, Error };

// Returns when the user has closed the box.
void message_box(std::string_view title, std::string_view text, Level level);

// A box with one to three buttons, in order; returns the index of the one
// chosen. The last button is the box's default and its cancel: Enter,
// Escape and the window's close button choose it, so it should be the
// harmless answer.
std::size_t choose(std::string_view title, std::string_view text, Level level,
                   std::span<const std::string_view> buttons);

}  // namespace platform::dialog
