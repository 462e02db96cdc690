// The Linux install step: the program runs from the switchable layout its
// installer made, and the update is that installer's work too. The verified
// package and its signature go into a private folder of the temporary
// folder; the installer beside the running program (already trusted, and
// holding the same built-in key) checks them again, unpacks the package into
// a new version folder and switches `current`. The program waits for it and
// ends only when the switch is made; the next start runs the new version.
#include <array>

#include <fmt/format.h>

#include "platform/file.hpp"
#include "platform/process_start.hpp"
#include "release_package/layout.hpp"
#include "release_package/minisign.hpp"
#include "shell/self_update/self_update.hpp"

namespace zarn::shell::self_update {

const std::string_view platform_key = "linux-x86_64";

namespace {

namespace fs = std::filesystem;

std::expected<void, std::string> write_private_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  auto file = platform::File::open(path, {.write = true, .create_new = true, .no_follow = true});
  if (!file) return std::unexpected(file.error().message);
  if (auto written = file->write_all(bytes); !written) return std::unexpected(written.error().message);
  if (auto synced = file->sync(); !synced) return std::unexpected(synced.error().message);
  return {};
}

}  // namespace

std::expected<void, std::string> Updater::install(const OfferedUpdate& update, std::span<const std::uint8_t> package,
                                                  const InstallTarget& target) const {
  if (auto verified = verify(update, package); !verified) return std::unexpected(verified.error());
  const auto layout = release_package::switchable_layout(target.executable);
  if (!layout) return std::unexpected(std::string("the program does not run from an installed folder"));
  const auto installer = layout->running / installer_file_name;
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(installer, error)))
    return std::unexpected(std::string("the installed folder holds no installer"));
  const auto signature = release_package::decode_base64(update.signature);
  if (!signature) return std::unexpected(std::string("package signature does not hold"));

  const auto temporary = fs::temp_directory_path(error);
  if (error) return std::unexpected(error.message());
  auto folder = release_package::new_private_folder(temporary, "shopdesk-update");
  if (!folder) return std::unexpected(folder.error());
  const auto result = [&]() -> std::expected<void, std::string> {
    const auto package_file = *folder / fmt::format("zarn-shopdesk-{}-{}.tar", update.version, platform_key);
    const auto signature_file = fs::path(package_file.string() + ".minisig");
    if (auto written = write_private_file(package_file, package); !written) return written;
    const auto* text = reinterpret_cast<const std::uint8_t*>(signature->data());
    if (auto written = write_private_file(signature_file, {text, signature->size()}); !written) return written;
    const std::array<std::string, 4> args{std::string(installer_yes_switch), std::string(installer_signature_switch),
                                          signature_file.string(), package_file.string()};
    auto ran = platform::run_and_wait(installer, args);
    if (!ran) return std::unexpected(ran.error().message);
    if (*ran != 0) return std::unexpected(fmt::format("the installer ended with code {}", *ran));
    return {};
  }();
  fs::remove_all(*folder, error);
  if (!result) return result;
  if (target.exit) target.exit(0);
  return {};
}

}  // namespace zarn::shell::self_update
