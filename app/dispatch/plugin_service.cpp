// Reads from the sign-in environment's plug-in service with the toolbox token.
#include "dispatch/plugin_service.hpp"

#include <fmt/format.h>

#include "cloud/server_requests.hpp"

namespace zarn::dispatch {

// Derives the plug-in service URL from the login's base by swapping the /api/multistore_api ending
// for /api/plugin/ and the path. The base must first equal a known one exactly, so requests
// carrying the toolbox token go to no other host.
cloud::Result<std::string> plugin_service_url(const cloud::LoginSession& login, std::string_view path) {
  constexpr std::string_view multistore_path = "/api/multistore_api";
  const auto production = cloud::service_endpoints(cloud::production_environment);
  std::string_view base = login.base_url;
  const bool known = (production && base == production->multistore_base_url) || base == cloud::local_multistore_base;
  if (!known || !base.ends_with(multistore_path)) return std::unexpected(std::string("模板服务环境无效。"));
  // Cuts by length alone, so the ending must have been checked first.
  base.remove_suffix(multistore_path.size());
  return fmt::format("{}/api/plugin/{}", base, path);
}

}  // namespace zarn::dispatch
