// The command line, the user's places, and the run that ties them together.
#include <fmt/format.h>

#include "desktop_core/state.hpp"
#include "installer/installer.hpp"
#include "platform/autostart.hpp"
#include "platform/known_folders.hpp"

namespace zarn::installer {

namespace fs = std::filesystem;

// Printed by run for --help and after a refused command line. The options are spelled out again in
// parse_arguments, so a change to one belongs in both.
const std::string_view usage_text =
    "用法：\n"
    "  zarn-shopdesk-install [--yes] [--accept-notice] [--signature 签名文件 安装包.tar]\n"
    "      安装或升级 ShopDesk。不给安装包时，安装本程序所在的（已解开的）安装包目录；\n"
    "      给出签名文件时，先用内置公钥核对安装包的签名。\n"
    "      --yes            不询问（首次安装还须 --accept-notice，表示已阅读并接受使用须知）\n"
    "  zarn-shopdesk-install --uninstall [--remove-data]\n"
    "      卸载 ShopDesk；数据目录默认保留，--remove-data 一并删除。\n";

// Only composes paths and creates nothing.
std::expected<Places, std::string> user_places() {
  const auto home = platform::home_dir();
  const auto data = platform::local_app_data_dir();
  const auto config = platform::user_config_dir();
  const auto autostart = platform::autostart::entry_path(desktop_core::app_identifier);
  // One missing location fails the whole lookup, so the dereferences below always have a value.
  if (!home || !data || !config || !autostart)
    return std::unexpected(std::string("找不到用户的主目录（HOME），无法安装。"));
  // The instance folder is a sibling of the data folder and the secrets sit under the config
  // folder. An uninstall can therefore drop the first while keeping the data, and must remove the
  // secrets separately.
  return Places{.root = *home / ".local" / "lib" / "zarn-shopdesk",
                .bin_link = *home / ".local" / "bin" / program_file,
                .applications = *data / "applications",
                .icon_theme = *data / "icons" / "hicolor",
                .data_folder = *data / desktop_core::app_identifier,
                .secret_folder = *config / (std::string(desktop_core::app_identifier) + "-secret"),
                .instance_folder = *data / (std::string(desktop_core::app_identifier) + ".instance"),
                .autostart_entry = *autostart};
}

// Reads left to right and checks combinations only after the loop, so the order of options does
// not matter. No arguments at all yield the default Options.
std::expected<Options, std::string> parse_arguments(std::span<const std::string> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& arg = args[i];
    if (arg == "--uninstall") options.uninstall = true;
    else if (arg == "--remove-data") options.remove_data = true;
    else if (arg == "--yes") options.yes = true;
    else if (arg == "--accept-notice") options.accept_notice = true;
    else if (arg == "--help" || arg == "-h") options.help = true;
    else if (arg == "--signature") {
      // Checked before ++i steps onto the value. That value is taken as it stands: "--signature
      // --yes" names a file called "--yes".
      if (i + 1 == args.size()) return std::unexpected(std::string("--signature 后须跟签名文件。"));
      options.signature = fs::path(args[++i]);
    } else if (arg.starts_with("-")) {
      // Has to follow the known options, or it would refuse them too. A package whose name starts
      // with a dash needs a form such as ./-a.tar.
      return std::unexpected(fmt::format("不认识的选项 {}。", arg));
    } else if (options.package) {
      return std::unexpected(std::string("只能给出一个安装包。"));
    } else {
      options.package = fs::path(arg);
    }
  }
  if (options.signature && !options.package) return std::unexpected(std::string("--signature 须与安装包文件一起给出。"));
  // A signature needs no mention here: without a package the check above has already refused it,
  // and with one this check does.
  if (options.uninstall && (options.package || options.accept_notice))
    return std::unexpected(std::string("--uninstall 不与安装包或 --accept-notice 同用。"));
  if (options.remove_data && !options.uninstall) return std::unexpected(std::string("--remove-data 只用于 --uninstall。"));
  return options;
}

// Exit codes: 0 for success or help, 1 when the places or the work fail, 2 for a bad command line.
int run(std::span<const std::string> args, const fs::path& own_executable, const Console& console) {
  auto options = parse_arguments(args);
  if (!options) {
    console.warn(options.error());
    console.warn(usage_text);
    return 2;
  }
  // Answered before the places are looked up, so help works without a home folder.
  if (options->help) {
    console.say(usage_text);
    return 0;
  }
  auto places = user_places();
  if (!places) {
    console.warn(places.error());
    return 1;
  }
  auto done = options->uninstall ? uninstall(*places, *options, console)
                                 : install(*places, *options, own_executable.parent_path(), console);
  if (!done) {
    console.warn(done.error());
    return 1;
  }
  return 0;
}

}  // namespace zarn::installer
