// The sales family (version 2, "sales_claim" and "sales_complete").
#pragma once

#include <optional>

#include "desktop_core/json.hpp"
#include "native_host/dispatcher.hpp"

namespace native_host {

// `message` comes from a parse that refuses duplicated keys. None when it
// does not read as a version 2 sales request: the dispatcher then goes on.
std::optional<desktop_core::json::Value> handle_sales_message(const desktop_core::json::Value& message,
                                                              const UnregisteredContext& context);

}  // namespace native_host
