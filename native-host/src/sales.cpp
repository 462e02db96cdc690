#include "native_host/sales.hpp"

namespace native_host {

// Not served yet: every message goes on down the dispatcher's ladder.
std::optional<desktop_core::json::Value> handle_sales_message(const desktop_core::json::Value& /*message*/,
                                                              const UnregisteredContext& /*context*/) {
  return std::nullopt;
}

}  // namespace native_host
