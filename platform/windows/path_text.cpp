/*
 * Converts paths between native UTF-16 and UTF-8, and judges from the text alone, without touching
 * the disk, whether a path is absolute.
 */
#include "platform/path_text.hpp"

#include "win.hpp"

namespace platform {

std::string path_to_utf8(const std::filesystem::path& path) { return win::narrow(path.native()); }

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(win::widen(text)); }

bool is_absolute_path_text(std::string_view text) noexcept {
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // A third separator fails, as do "\temp" and "C:temp", which depend on the current drive or
  // folder.
  if (text.size() >= 3 && letter(text[0]) && text[1] == ':' && separator(text[2])) return true;
  // "\\server\share" and the "\\?\" and "\\.\" device forms.
  return text.size() >= 3 && separator(text[0]) && separator(text[1]) && !separator(text[2]);
}

}  // namespace platform
