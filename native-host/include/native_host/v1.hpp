// The local task queue family, served by the message loop itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "desktop_core/json.hpp"

namespace native_host {

desktop_core::json::Value handle_v1_message(std::span<const std::uint8_t> message,
                                            const std::filesystem::path& state_path);

}  // namespace native_host
