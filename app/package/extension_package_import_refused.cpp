// The import in a build without package management and without libcurl and
// libzip (the Windows build): the commands refuse before anything runs, and
// these answer the same refusal should anything reach them.
#include "package/extension_package.hpp"
#include "shopdesk/build_settings.hpp"

namespace zarn::app {

static_assert(!shopdesk::build::package_management, "the import needs libcurl and libzip");

asio::awaitable<PackageResult<RecommendedPackage>> recommended_package_version(shell::Runtime&, const cloud::Cloud&) {
  co_return std::unexpected(std::string(package_management_only_text));
}

PackageResult<ExtensionPackageInfo> install_recommended_package(const ExtensionPackage&, const cloud::Cloud&,
                                                                const std::filesystem::path&, std::string_view,
                                                                const RecommendedPackage&) {
  return std::unexpected(std::string(package_management_only_text));
}

}  // namespace zarn::app
