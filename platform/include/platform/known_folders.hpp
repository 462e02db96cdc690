// Per-user folders the programs keep their files in. Nothing here creates
// anything but the Downloads folder; callers decide what to create and with
// which rights.
#pragma once

#include <filesystem>
#include <optional>

namespace platform {

// The local application data folder (absolute), or nothing when the system
// does not name one.
std::optional<std::filesystem::path> local_app_data_dir();

// The per-user configuration folder (absolute): where the secret-protection
// key lives, outside the data folder. Nothing when it cannot be found.
std::optional<std::filesystem::path> user_config_dir();

// Linux only: the user's home folder ($HOME when absolute, else the
// account's), which the XDG folders fall back on.
std::optional<std::filesystem::path> home_dir();

// The user's Downloads folder. Linux: XDG_DOWNLOAD_DIR of user-dirs.dirs,
// else ~/Downloads, made private to the user (0700, with any missing
// folder above it) when it is missing, as Windows always has one. Nothing
// when it cannot be found or made.
std::optional<std::filesystem::path> downloads_dir();

}  // namespace platform
