// Opening addresses and folders with the user's default programs, and
// showing a file in the file manager.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/io_error.hpp"

namespace platform::opener {

// A URL, or a local path (turned into a file:// address).
IoResult<void> open(std::string_view target);
// Shows the file selected in the file manager (FileManager1.ShowItems on
// the session bus); falls back to opening its folder. True when the file
// was shown selected.
IoResult<bool> reveal(const std::filesystem::path& file);

}  // namespace platform::opener
