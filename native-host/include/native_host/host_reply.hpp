// Envelopes of the replies to the unregistered message families: `version`,
// an optional echoed `type`, `ok`, and an `error` text or the family's data.
// Built as sorted objects, like every object the host writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop_core/json.hpp"
#include "desktop_core/json_decode.hpp"

namespace native_host {

desktop_core::json::Value host_reply(std::int64_t version, bool ok);
desktop_core::json::Value host_reply(std::int64_t version, std::string_view type, bool ok);
// {"version":V,"ok":false,"error":E}, without a type.
desktop_core::json::Value error_reply(std::int64_t version, std::string_view error);
// The error of a message that does not read as its family's form.
inline constexpr std::string_view malformed_text = "消息格式无效";

// A JSON integer (no fraction or exponent) equal to `expected`.
bool is_version(const desktop_core::json::Value& value, std::int64_t expected) noexcept;
// The member `key` of an object when it is exactly the given integer.
bool has_version(const desktop_core::json::Value& message, std::int64_t expected) noexcept;
// The member `type` of an object when it is exactly the given text.
bool has_type(const desktop_core::json::Value& message, std::string_view expected) noexcept;

// The version and type a message of a family names, as its reader reads
// them: the version an integer of 0 to 255, the type a text. A message record
// derives from it and starts its field table with the two lines below.
struct MessageHead {
  std::uint8_t version = 0;
  std::string type;
  bool is(std::int64_t family_version, std::string_view family_type) const noexcept {
    return version == family_version && type == family_type;
  }
};

template <class Message>
constexpr desktop_core::json::Field<Message> version_field{
    {"version"}, [](const desktop_core::json::Value& value, Message& message) {
      return desktop_core::json::into<&MessageHead::version, desktop_core::json::read_u8>(value, message);
    }};
template <class Message>
constexpr desktop_core::json::Field<Message> type_field{
    {"type"}, [](const desktop_core::json::Value& value, Message& message) {
      return desktop_core::json::into<&MessageHead::type, desktop_core::json::read_string>(value, message);
    }};

}  // namespace native_host
