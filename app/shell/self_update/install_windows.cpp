// The Windows install: the package is the signed installer program itself.
// Once its signature holds again it is written into a new private folder of
// the user's temporary folder and started there with its basic-interface
// switch; then the program ends, and the installer replaces it.
#include <array>

#include <fmt/format.h>

#include "platform/file.hpp"
#include "platform/process_start.hpp"
#include "release_package/layout.hpp"
#include "shell/self_update/self_update.hpp"

namespace zarn::shell::self_update {

const std::string_view platform_key = "windows-x86_64";

namespace {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> write_installer(const fs::path& folder, std::string_view version,
                                                     std::span<const std::uint8_t> package) {
  const auto installer = folder / fmt::format("shopdesk-{}-setup.exe", version);
  auto file = platform::File::open(installer, platform::OpenOptions{.write = true, .create_new = true});
  if (!file) return std::unexpected(file.error().message);
  if (auto written = file->write_all(package); !written) return std::unexpected(written.error().message);
  return installer;
}

}  // namespace

std::expected<void, std::string> Updater::install(const OfferedUpdate& update, std::span<const std::uint8_t> package,
                                                  const InstallTarget& target) const {
  if (auto verified = verify(update, package); !verified) return std::unexpected(verified.error());
  std::error_code error;
  const auto temporary = fs::temp_directory_path(error);
  if (error) return std::unexpected(error.message());
  auto folder = release_package::new_private_folder(temporary, "shopdesk-update");
  if (!folder) return std::unexpected(folder.error());
  const auto discard = [&folder] {
    std::error_code ignored;
    fs::remove_all(*folder, ignored);
  };
  auto installer = write_installer(*folder, update.version, package);
  if (!installer) {
    discard();
    return std::unexpected(installer.error());
  }
  const std::array<std::string, 1> args{std::string(installer_basic_ui_switch)};
  if (auto started = platform::start_detached(*installer, args, *folder); !started) {
    discard();
    return std::unexpected(started.error().message);
  }
  if (target.exit) target.exit(0);
  return {};
}

}  // namespace zarn::shell::self_update
