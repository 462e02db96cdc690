// What the official route's black-box tests share: the fake browser the host
// walks up to, and the managed profile its sessions run in.
#pragma once

#include <filesystem>
#include <string>

#include "managed_profile_fixture.hpp"

namespace blackbox {

inline const std::filesystem::path fake_browser_path = SHOPDESK_FAKE_BROWSER_PATH;
inline const std::string profile(managed_profile_id);

}  // namespace blackbox
