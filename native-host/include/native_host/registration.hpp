// The registration file official-native-host.json beside the executable:
// the browser's host manifest for the official extension. Its presence picks
// the registered route; a file that exists but does not hold up stops the
// host before any message is read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"

namespace native_host {

inline constexpr std::string_view registration_file_name = "official-native-host.json";
inline constexpr std::string_view invalid_registration_path_text = "invalid official native host path";
inline constexpr std::string_view invalid_registration_text = "invalid official native host registration";

// Nothing when no file exists; the one allowed origin of a valid file; or
// the I/O error that refuses it.
platform::IoResult<std::optional<std::string>> check_registration(const std::filesystem::path& executable_path);

}  // namespace native_host
