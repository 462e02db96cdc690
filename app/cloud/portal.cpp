#include "cloud/portal.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace zarn::cloud {

namespace {

struct SectionGrant {
  std::string_view section;
  std::initializer_list<std::string_view> commands;
};

}  // namespace

bool toolbox_window_allows(std::string_view label, std::string_view command) noexcept {
  static const SectionGrant grants[] = {
      {"help", {"toolbox_documents", "record_user_action", "open_toolbox_article"}},
      {"announcement", {"toolbox_documents", "record_user_action", "open_toolbox_article"}},
      {"support", {"record_user_action", "open_toolbox_portal"}},
      {"download", {"record_user_action", "open_guide_download", "open_toolbox_article", "open_toolbox_destination"}},
  };
  if (!label.starts_with(toolbox_local_prefix)) return false;
  const auto section = label.substr(toolbox_local_prefix.size());
  for (const auto& grant : grants)
    if (grant.section == section) return std::ranges::find(grant.commands, command) != grant.commands.end();
  return false;
}

}  // namespace zarn::cloud
