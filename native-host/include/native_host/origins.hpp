// The extension origins this build knows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace native_host {

enum class BuiltInOrigin { V1, DispatchWithLogin, Dispatch, Greeting };

struct OriginTraits {
  bool dispatcher;        // served by the unregistered dispatcher (not v1)
  bool browser_login;     // may claim browser log-in tickets
  bool greeting;          // greeted before the first read
};

std::string origin_of(std::string_view extension_id);  // "chrome-extension://<id>/"
std::optional<BuiltInOrigin> built_in_origin(std::string_view origin);
OriginTraits traits_of(BuiltInOrigin origin);
const std::string& official_origin();

}  // namespace native_host
