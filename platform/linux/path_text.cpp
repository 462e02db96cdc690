#include "platform/path_text.hpp"

namespace platform {

// A Linux path is a byte string already; nothing to convert.
std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

bool is_absolute_path_text(std::string_view text) noexcept { return text.starts_with('/'); }

}  // namespace platform
