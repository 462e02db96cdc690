// What browser discovery asks of the system it runs on (each backend's
// browser_discovery.cpp); the stages themselves are common/browser_discovery.cpp.
#pragma once

#include <filesystem>
#include <vector>

namespace platform::browser_discovery::backend {

// The values of APPDATA, LOCALAPPDATA, ProgramFiles(x86) and ProgramFiles,
// in this order, leaving out a variable that is not set.
std::vector<std::filesystem::path> known_folders();

// Asked of a candidate that names an existing regular file: whether this
// user may start it. On Linux it must be executable, and neither it nor any
// folder or link on the way to it changeable by another account.
bool runnable(const std::filesystem::path& file);

// Whether the kinds' command names (google-chrome, chromium, ...) are names
// of this system's browsers: then its processes go by them too and the
// folders of `path_folders` are searched for them after every other stage.
extern const bool has_path_commands;
std::vector<std::filesystem::path> path_folders();

}  // namespace platform::browser_discovery::backend
