// UUID texts in their canonical hyphenated form (8-4-4-4-12 hex digits).
#pragma once

#include <string>
#include <string_view>

namespace desktop_core {

// A fresh version-4 UUID from the system's cryptographic random source,
// lower-case.
std::string new_uuid_v4_text();

// 36 characters, hyphens at 8, 13, 18 and 23, hex digits of either case
// elsewhere.
bool is_hyphenated_uuid(std::string_view text) noexcept;

}  // namespace desktop_core
