/*
 * Maps the extension origin given by the browser to one of the built-in kinds, and each kind to
 * the flags that steer the message loop. The extension ids come from the build settings. The
 * official origin is kept out of the table and offered through its own function.
 */
#include "native_host/origins.hpp"

#include <shopdesk/build_settings.hpp>

namespace native_host {

std::string origin_of(std::string_view extension_id) {
  return "chrome-extension://" + std::string(extension_id) + "/";
}

// The table is built once, on the first call. The text must match in full, including the scheme
// and the closing slash, and an origin not in the table gives nullopt.
std::optional<BuiltInOrigin> built_in_origin(std::string_view origin) {
  static const std::pair<std::string, BuiltInOrigin> table[] = {
      {origin_of(shopdesk::build::v1_extension_id), BuiltInOrigin::V1},
      {origin_of(shopdesk::build::dispatch_login_extension_id), BuiltInOrigin::DispatchWithLogin},
      {origin_of(shopdesk::build::dispatch_extension_id), BuiltInOrigin::Dispatch},
      {origin_of(shopdesk::build::greeting_extension_id), BuiltInOrigin::Greeting},
  };
  for (const auto& [text, which] : table) {
    if (text == origin) return which;
  }
  return std::nullopt;
}

// The flags are positional, so their order must follow the fields of OriginTraits.
OriginTraits traits_of(BuiltInOrigin origin) {
  switch (origin) {
    case BuiltInOrigin::V1: return {false, false, false};
    case BuiltInOrigin::DispatchWithLogin: return {true, true, false};
    case BuiltInOrigin::Dispatch: return {true, false, false};
    case BuiltInOrigin::Greeting: return {true, true, true};
  }
  // Reached only by a value outside the four cases, which then gets the same flags as V1.
  return {false, false, false};
}

const std::string& official_origin() {
  // A static string, so the returned reference stays valid between calls.
  static const std::string origin = origin_of(shopdesk::build::official_extension_id);
  return origin;
}

}  // namespace native_host
