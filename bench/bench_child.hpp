// The in-process halves of the desktop benchmark (bench/desktop_bench.cpp
// drives them as child processes). Each writes one report line per stage to
// `report_fd` and then idles until it is killed:
//   "committed"                        the main view's first page response arrived
//   "roundtrip <bridge_us> <bare_us>"  program only: median per call, see below
//   "idle"                             the page has loaded and settled
#pragma once

#include <string>
#include <vector>

namespace zarn::shell::gtk::bench {

// The real program (run with the GTK backend). Once its page has loaded, the
// page calls a trivial command through the bridge and, in turn, a bare
// WebKit script-message round trip, `rounds` times each.
int run_program_child(std::vector<std::string> args, int report_fd, int rounds);

// A bare GTK window whose view loads one small page from a custom scheme,
// with the program's own context settings: the floor under the program.
int run_bare_child(int report_fd);

}  // namespace zarn::shell::gtk::bench
