// Paths as UTF-8 text and back. On Linux a path is its bytes; on Windows it
// is UTF-16, and path::string() or path(std::string) would go through the
// ANSI code page (a user folder such as C:\Users\张三 would not survive).
// Text that does not convert gets U+FFFD in place of the bad part; neither
// call throws on bad text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

// Whether the text names a path from a root: "/..." on Linux; on Windows a
// drive ("C:\...") or network ("\\server\share...") prefix and a root,
// either separator accepted. "\x" and "C:x" are relative there.
bool is_absolute_path_text(std::string_view text) noexcept;

}  // namespace platform
