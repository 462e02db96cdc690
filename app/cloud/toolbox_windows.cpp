// Closing the toolbox portal windows when the toolbox login ends.
#include "cloud/toolbox_windows.hpp"

namespace zarn::cloud {

void close_toolbox_windows(shell::App& app) {
  auto& backend = app.backend();
  for (const auto& window : backend.list_windows())
    if (window.label.size() > toolbox_portal_prefix.size() && window.label.starts_with(toolbox_portal_prefix))
      backend.destroy(window.label);
}

}  // namespace zarn::cloud
