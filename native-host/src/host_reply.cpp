/*
 * Builds the small JSON replies that handlers send back and tests the version and type of incoming
 * messages. The tests return false for a missing field, a wrong type or a non-object, so callers
 * can try them on any parsed value.
 */
#include "native_host/host_reply.hpp"

namespace native_host {

using desktop_core::json::Value;

Value host_reply(std::int64_t version, bool ok) { return {{"version", version}, {"ok", ok}}; }

Value host_reply(std::int64_t version, std::string_view type, bool ok) {
  return {{"version", version}, {"type", type}, {"ok", ok}};
}

Value error_reply(std::int64_t version, std::string_view error) {
  return {{"version", version}, {"ok", false}, {"error", error}};
}

// A range whose two ends are equal accepts a single integer: expected 4 takes 4 and refuses 3 and
// 5.
bool is_version(const Value& value, std::int64_t expected) noexcept {
  return desktop_core::json::is_integer_in(value, expected, expected);
}

bool has_version(const Value& message, std::int64_t expected) noexcept {
  if (!message.is_object()) return false;
  const auto version = message.find("version");
  return version != message.end() && is_version(*version, expected);
}

bool has_type(const Value& message, std::string_view expected) noexcept {
  if (!message.is_object()) return false;
  const auto type = message.find("type");
  // The string test must come before get_ref, because an exception leaving a noexcept function
  // would end the process.
  return type != message.end() && type->is_string() && type->get_ref<const std::string&>() == expected;
}

}  // namespace native_host
