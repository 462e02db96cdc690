// The page that guides the user through installing the extension in a
// managed profile: written into the profile's user-data folder and opened as
// the browser's start page when the extension is not there yet.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "cloud/cloud.hpp"
#include "model/browser_records.hpp"

namespace zarn::app {

inline constexpr std::string_view setup_page_file_name = "valtmoren-extension-setup.html";
inline constexpr std::string_view setup_page_write_failed_text = "无法创建浏览器插件安装引导。";
inline constexpr std::string_view setup_page_address_failed_text = "无法打开浏览器插件安装引导。";

namespace setup_page_assets {
extern const std::span<const unsigned char> template_bytes;
extern const std::span<const unsigned char> extensions_step;  // WebP, the extensions page and its address bar
extern const std::span<const unsigned char> install_step;     // WebP, installing on the extensions page
}  // namespace setup_page_assets

// "file://" and the absolute path, every byte outside the unreserved set and
// "/" percent-encoded.
std::string file_url_of(const std::filesystem::path& absolute);

// The page with both pictures and the seller-centre address filled in.
std::string extension_setup_page();
// Writes the page into `user_data` (replacing an older one) and answers its
// file URL with the browser kind as the fragment.
cloud::Result<std::string> write_extension_setup_page(const std::filesystem::path& user_data, model::Browser kind);

}  // namespace zarn::app
