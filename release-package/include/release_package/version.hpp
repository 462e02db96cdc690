// Versions of the program as packages and the update feed name them:
// semantic versions (MAJOR.MINOR.PATCH[-pre][+build]), with or without a
// leading "v".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarn::release_package {

// Whether `text` is such a version.
bool is_version(std::string_view text);
// -1, 0 or 1 as `a` comes before, with or after `b`; none when either is
// not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// A run of decimal digits that fits 64 bits; none for anything else.
std::optional<std::uint64_t> digits_value(std::string_view text);

}  // namespace zarn::release_package
