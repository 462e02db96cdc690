#include "platform/known_folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "platform/file.hpp"

namespace platform {

namespace {

using std::filesystem::path;

// A variable counts only when it holds an absolute path; anything else is
// treated as unset, as the XDG base-directory rules say.
std::optional<path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return path(value);
}

std::optional<path> passwd_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
    return path(found->pw_dir);
  }
}

}  // namespace

std::optional<path> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  return passwd_home();
}

namespace {

std::optional<path> xdg_dir(const char* variable, const char* below_home) {
  if (auto dir = absolute_env(variable)) return dir;
  if (auto home = home_dir()) return *home / below_home;
  return std::nullopt;
}

// The value of XDG_DOWNLOAD_DIR in user-dirs.dirs, written by
// xdg-user-dirs-update as `XDG_DOWNLOAD_DIR="$HOME/Downloads"`: a quoted
// value that is either absolute or starts with $HOME; the last line wins.
std::optional<path> configured_downloads(const path& config, const path& home) {
  const auto content = read_file(config / "user-dirs.dirs");
  if (!content) return std::nullopt;
  constexpr std::string_view key = "XDG_DOWNLOAD_DIR";
  std::optional<path> result;
  std::string_view remaining(reinterpret_cast<const char*>(content->data()), content->size());
  while (!remaining.empty()) {
    const std::size_t end = remaining.find('\n');
    std::string_view rest = remaining.substr(0, end);
    remaining.remove_prefix(end == std::string_view::npos ? remaining.size() : end + 1);
    const auto skip_blanks = [&rest] {
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    };
    skip_blanks();
    if (!rest.starts_with(key)) continue;
    rest.remove_prefix(key.size());
    skip_blanks();
    if (!rest.starts_with('=')) continue;
    rest.remove_prefix(1);
    skip_blanks();
    if (!rest.starts_with('"')) continue;
    rest.remove_prefix(1);

    std::string value;
    bool relative_to_home = false;
    if (rest.starts_with("$HOME")) {
      rest.remove_prefix(5);
      relative_to_home = true;
    } else if (!rest.starts_with('/')) {
      continue;
    }
    bool closed = false;
    while (!rest.empty()) {
      char c = rest.front();
      rest.remove_prefix(1);
      if (c == '"') {
        closed = true;
        break;
      }
      if (c == '\\' && !rest.empty()) {
        c = rest.front();
        rest.remove_prefix(1);
      }
      value += c;
    }
    if (!closed) continue;
    if (relative_to_home) {
      // "$HOME" alone, or "$HOME/sub": never glue a name onto the home path.
      if (!value.empty() && value.front() != '/') continue;
      result = path(home.native() + value);
    } else {
      result = path(value);
    }
  }
  return result;
}

}  // namespace

std::optional<path> local_app_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::optional<path> user_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<path> downloads_dir() {
  const auto home = home_dir();
  if (!home) return std::nullopt;
  std::optional<path> candidate;
  if (const auto config = user_config_dir()) candidate = configured_downloads(*config, *home);
  if (!candidate) candidate = *home / "Downloads";
  // A home without the folder (a server install, a fresh account that never
  // ran xdg-user-dirs) gets it, as Windows always has one.
  if (!create_private_dirs(*candidate)) return std::nullopt;
  std::error_code error;
  if (!std::filesystem::is_directory(*candidate, error)) return std::nullopt;
  return candidate;
}

}  // namespace platform
