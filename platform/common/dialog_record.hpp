// The message boxes' test seam, the same for every backend (see
// platform/dialog.hpp): boxes written to the record file instead of shown,
// and the answer a recorded choice gives.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/dialog.hpp"

namespace platform::dialog::seam {

// Test builds with the record file named: appends the box's line and
// returns true, so the backend shows nothing. Otherwise false.
bool recorded(std::string_view title, std::string_view text, Level level, std::span<const std::string_view> buttons);

// The button a recorded choice answers: the one the choice variable names,
// else the last, as Escape would.
std::size_t recorded_choice(std::span<const std::string_view> buttons);

}  // namespace platform::dialog::seam
