// The plug-in service of the sign-in environment, which the compliance
// templates and the daily report are read from with the toolbox token.
#pragma once

#include <string>
#include <string_view>

#include "cloud/cloud.hpp"

namespace zarn::dispatch {

// "<scheme and host of the login's multistore base>/api/plugin/<path>", for
// the production and the local development bases only.
cloud::Result<std::string> plugin_service_url(const cloud::LoginSession& login, std::string_view path);

}  // namespace zarn::dispatch
