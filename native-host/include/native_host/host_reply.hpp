// Envelopes of the replies to the unregistered message families: `version`,
// an optional echoed `type`, `ok`, and an `error` text or the family's data.
// Built as sorted objects, like every object the host writes.
#pragma once

#include <cstdint>
#include <string_view>

#include "desktop_core/json.hpp"

namespace native_host {

desktop_core::json::Value host_reply(std::int64_t version, bool ok);
desktop_core::json::Value host_reply(std::int64_t version, std::string_view type, bool ok);
// {"version":V,"ok":false,"error":E}, without a type.
desktop_core::json::Value error_reply(std::int64_t version, std::string_view error);

// A JSON integer (no fraction or exponent) equal to `expected`.
bool is_version(const desktop_core::json::Value& value, std::int64_t expected) noexcept;
// The member `key` of an object when it is exactly the given integer.
bool has_version(const desktop_core::json::Value& message, std::int64_t expected) noexcept;
// The member `type` of an object when it is exactly the given text.
bool has_type(const desktop_core::json::Value& message, std::string_view expected) noexcept;

}  // namespace native_host
