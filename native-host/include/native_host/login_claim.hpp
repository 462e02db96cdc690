// Version 5 of the unregistered route: the extension's log-in page presents
// a one-time ticket and gets the profile's seller account and password.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "desktop_core/json.hpp"
#include "desktop_core/json_decode.hpp"
#include "native_host/unregistered_route.hpp"

namespace native_host {

struct BrowserLoginClaim {
  std::string ticket;
  std::string login_url;
};

// The message as a claim: an object of exactly the keys version (the
// integer 5), type ("browser_login_claim"), ticket and loginUrl (strings),
// no key twice, or an array of those four values in that order. Anything
// else is not a claim.
std::optional<BrowserLoginClaim> read_login_claim(const desktop_core::json::Document& message);

// The reply to a claim, or nothing when the message is not a claim (the
// dispatcher then goes on with its other families). Every refusal is the
// same {"ok":false,"type":"browser_login_claim","version":5}; a connection
// without the log-in flag is refused without reading anything.
std::optional<desktop_core::json::Value> handle_login_claim(const desktop_core::json::Document& message,
                                                            const UnregisteredContext& context);

}  // namespace native_host
