// Stands in for an installed zarn-shopdesk: writes the host manifest into
// the user-data folder it is given and enables its autostart entry, as the
// program does, so a test can read which paths they name.
#include <cstdio>

#include "launch/browser_launch.hpp"
#include "shell/plugins/plugins.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (!zarn::app::write_native_host_manifest(argv[1], zarn::app::system_launch_services().native_host)) return 1;
  const zarn::shell::Autostart autostart("com.zarn.shopdesk", "Valtmoren Shopdesk", {"--tray"});
  if (!autostart.enable()) return 1;
  return 0;
}
