// What a backend supplies to the part of File that is the same everywhere.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/file.hpp"

namespace platform::backend {

// Opens the path as the options ask; they are already known to be
// consistent. The handle returned belongs to the caller.
IoResult<std::intptr_t> open_file(const std::filesystem::path& path, const OpenOptions& options);

}  // namespace platform::backend
