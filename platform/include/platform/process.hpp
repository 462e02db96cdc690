// Facts about this process and others.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/io_error.hpp"

namespace platform {

std::uint32_t current_pid() noexcept;

// Full path of the running executable.
IoResult<std::filesystem::path> current_exe();

}  // namespace platform
