// The installer zarn-shopdesk-install: puts a release package into the
// user's own switchable layout, and takes it out again. No root: every
// place is the user's.
//
//   ~/.local/lib/zarn-shopdesk/            the layout (release_package/layout.hpp),
//     .zarn-shopdesk-install               with our marker and the files we placed
//   ~/.local/bin/zarn-shopdesk             a link through `current`
//   $XDG_DATA_HOME/applications/com.zarn.shopdesk.desktop
//   $XDG_DATA_HOME/icons/hicolor/<N>x<N>/apps/com.zarn.shopdesk.png
//
// Promises: an install checks everything it reads (the package, its
// signature, the layout it meets, the free space) before it changes
// anything, and a refusal or a failure on the way leaves every place as it
// was; only the switch of `current` makes a new version the one that
// starts. The user's data folder is never touched, except by an uninstall
// asked to remove it.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::installer {

inline constexpr std::string_view program_file = "zarn-shopdesk";
inline constexpr std::string_view host_file = "zarn-temu-native-host";
inline constexpr std::string_view installer_file = "zarn-shopdesk-install";
inline constexpr std::string_view registration_file = "official-native-host.json";
inline constexpr std::string_view version_file = "VERSION";
inline constexpr std::string_view notice_file = "use-notice.txt";
inline constexpr std::string_view desktop_entry_file = "com.zarn.shopdesk.desktop";
inline constexpr std::string_view icon_name = "com.zarn.shopdesk";
inline constexpr std::string_view marker_file = ".zarn-shopdesk-install";
// The package's icons, icons/<N>x<N>.png, one per size of the theme.
inline constexpr std::array<int, 7> icon_sizes{16, 24, 32, 48, 64, 128, 256};

// Where an install puts things and where the program keeps its own.
struct Places {
  std::filesystem::path root;             // the switchable layout
  std::filesystem::path bin_link;         // the command on the user's PATH
  std::filesystem::path applications;     // desktop entries
  std::filesystem::path icon_theme;       // hicolor
  std::filesystem::path data_folder;      // com.zarn.shopdesk
  std::filesystem::path secret_folder;    // the key of the data folder's secrets
  std::filesystem::path instance_folder;  // a second start's hand-over, when the session has no runtime folder
  std::filesystem::path autostart_entry;  // written by the program
};
// From HOME and the XDG variables, as the programs themselves find them.
std::expected<Places, std::string> user_places();

struct Options {
  bool uninstall = false;
  bool remove_data = false;
  bool yes = false;            // never ask (the self-update's mode)
  bool accept_notice = false;  // the use notice accepted on the command line
  std::optional<std::filesystem::path> package;    // a package file; else the installer's folder
  std::optional<std::filesystem::path> signature;  // its minisign signature file
  bool help = false;
};
// The command line after the program name; the usage error's text.
std::expected<Options, std::string> parse_arguments(std::span<const std::string> args);
extern const std::string_view usage_text;

// What the installer says and asks.
struct Console {
  std::function<void(std::string_view)> say;
  std::function<void(std::string_view)> warn;
  // One answer line, none at the end of input.
  std::function<std::optional<std::string>()> answer;
};

// Installs the package file, or the unpacked package in `own_folder`.
std::expected<void, std::string> install(const Places& places, const Options& options,
                                         const std::filesystem::path& own_folder, const Console& console);
std::expected<void, std::string> uninstall(const Places& places, const Options& options, const Console& console);

// The whole program: the exit status (0 done, 1 refused or failed, 2 usage).
int run(std::span<const std::string> args, const std::filesystem::path& own_executable, const Console& console);

}  // namespace zarn::installer
