// The extension setup page written into a profile's user-data folder.
#include "launch/extension_setup_page.hpp"

#include <system_error>

#include "cloud/url.hpp"
#include "platform/base64.hpp"
#include "platform/file.hpp"
#include "platform/path_text.hpp"
#include "shopdesk/build_settings.hpp"

namespace zarn::app {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace


// file:///a/b on Linux, file:///C:/a/b on Windows: the drive, when there is
// one, stays as it is; every name after it is percent-encoded, and the
// separators, whichever the system's, become "/".
std::string file_url_of(const std::filesystem::path& absolute) {
  std::string out = "file://";
  if (absolute.has_root_name()) out += "/" + platform::path_to_utf8(absolute.root_name());
  for (const auto& name : absolute.relative_path()) out += "/" + cloud::percent_encode(platform::path_to_utf8(name));
  return out;
}

std::string extension_setup_page() {
  const auto& bytes = setup_page_assets::template_bytes;
  std::string page(bytes.begin(), bytes.end());
  replace_all(page, "__EXTENSIONS_STEP__", platform::base64_encode(setup_page_assets::extensions_step));
  replace_all(page, "__INSTALL_STEP__", platform::base64_encode(setup_page_assets::install_step));
  replace_all(page, "__SELLER_CENTRE__", shopdesk::build::seller_centre_url);
  return page;
}

cloud::Result<std::string> write_extension_setup_page(const std::filesystem::path& user_data, model::Browser kind) {
  const auto file = user_data / setup_page_file_name;
  auto opened = platform::File::open(file, {.write = true, .create = true, .truncate = true, .no_follow = true,
                                            .regular_only = true});
  if (!opened || !opened->write_all(extension_setup_page()))
    return std::unexpected(std::string(setup_page_write_failed_text));
  opened->close();
  std::error_code error;
  const auto absolute = std::filesystem::absolute(file, error);
  if (error) return std::unexpected(std::string(setup_page_address_failed_text));
  return file_url_of(absolute.lexically_normal()) + "#" +
         std::string(model::browser_names[static_cast<std::size_t>(kind)]);
}

}  // namespace zarn::app
