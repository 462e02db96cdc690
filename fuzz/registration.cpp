// The registration file beside the executable, with any content: an
// existing file is never taken for a missing one, and it is either refused
// with an error or gives one extension origin of the expected form.
#include <fstream>

#include "native_host/registration.hpp"
#include "support.hpp"

namespace {

const std::filesystem::path& executable() {
  static const std::filesystem::path path = [] {
    auto exe = fuzz::private_folder() / "zarn-temu-native-host";
    std::ofstream(exe, std::ios::binary).put('\0');
    return exe;
  }();
  return path;
}

bool is_origin(const std::string& origin) {
  constexpr std::string_view scheme = "chrome-extension://";
  if (origin.size() != scheme.size() + 33 || !origin.starts_with(scheme) || origin.back() != '/') return false;
  for (std::size_t i = scheme.size(); i + 1 < origin.size(); ++i) {
    if (origin[i] < 'a' || origin[i] > 'p') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = executable().parent_path() / native_host::registration_file_name;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto checked = native_host::check_registration(executable());
  if (!checked) return 0;
  fuzz::require(checked->has_value(), "an existing file was taken for no registration");
  fuzz::require(is_origin(**checked), "accepted origin is not an extension origin");
  return 0;
}
