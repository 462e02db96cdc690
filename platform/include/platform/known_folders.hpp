// Per-user folders the programs keep their files in. Nothing here creates
// anything; callers decide what to create and with which rights.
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

// The user's Downloads folder; nothing unless it exists.
std::optional<std::filesystem::path> downloads_dir();

}  // namespace platform
