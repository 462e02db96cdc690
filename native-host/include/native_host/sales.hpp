// The sales family (version 2, "sales_claim" and "sales_complete").
#pragma once

#include <optional>

#include "desktop_core/json.hpp"
#include "desktop_core/json_decode.hpp"
#include "native_host/unregistered_route.hpp"

namespace native_host {

// None when the message does not read as a version 2 sales request (a key
// the request reads given twice included): the route then goes on.
std::optional<desktop_core::json::Value> handle_sales_message(const desktop_core::json::Document& message,
                                                              const UnregisteredContext& context);

}  // namespace native_host
