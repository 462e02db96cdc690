// What the installs of both systems share.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zarn::shell::self_update {

// Six random letters and digits.
std::string random_suffix();
// A new folder "<stem>-<suffix>" in `root`, private to the user.
std::expected<std::filesystem::path, std::string> new_private_folder(const std::filesystem::path& root,
                                                                     std::string_view stem);

}  // namespace zarn::shell::self_update
