// XDG autostart entry of the program. It is written to a temporary file and
// renamed into place, so a reader never meets half an entry.
#include "platform/autostart.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/file.hpp"
#include "platform/known_folders.hpp"

namespace platform::autostart {

namespace {

IoError from_std(const std::error_code& error) { return IoError::from_os(error.value()); }

}  // namespace

std::string quote_exec_argument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

IoResult<std::filesystem::path> entry_path(std::string_view id) {
  auto config = user_config_dir();
  if (!config) return std::unexpected(IoError::custom(IoKind::NotFound, "no user configuration folder"));
  return *config / "autostart" / (std::string(id) + ".desktop");
}

IoResult<void> enable(std::string_view id, std::string_view name, const std::filesystem::path& program,
                      std::span<const std::string> args) {
  auto path = entry_path(id);
  if (!path) return std::unexpected(path.error());
  std::error_code error;
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) return std::unexpected(from_std(error));

  std::string exec = quote_exec_argument(program.string());
  for (const auto& arg : args) exec += " " + quote_exec_argument(arg);
  const std::string text = "[Desktop Entry]\nType=Application\nName=" + std::string(name) + "\nExec=" + exec +
                           "\nX-GNOME-Autostart-enabled=true\n";

  auto temp = *path;
  temp += ".tmp";
  {
    auto file = File::open(temp, OpenOptions{.write = true, .create = true, .truncate = true, .no_follow = true});
    if (!file) return std::unexpected(file.error());
    if (auto written = file->write_all(std::string_view(text)); !written) return std::unexpected(written.error());
  }
  std::filesystem::rename(temp, *path, error);
  if (error) {
    std::filesystem::remove(temp, error);
    return std::unexpected(from_std(error));
  }
  return {};
}

IoResult<void> disable(std::string_view id, std::string_view) {
  auto path = entry_path(id);
  if (!path) return std::unexpected(path.error());
  std::error_code error;
  std::filesystem::remove(*path, error);
  if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(from_std(error));
  return {};
}

IoResult<bool> is_enabled(std::string_view id, std::string_view) {
  auto path = entry_path(id);
  if (!path) return std::unexpected(path.error());
  auto bytes = read_file(*path);
  if (!bytes) {
    if (bytes.error().kind == IoKind::NotFound) return false;
    return std::unexpected(bytes.error());
  }
  std::istringstream lines(std::string(bytes->begin(), bytes->end()));
  std::string line;
  bool in_entry = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto key = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (key == "Hidden" && value == "true") return false;
  }
  return true;
}

}  // namespace platform::autostart
