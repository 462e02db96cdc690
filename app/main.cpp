// zarn-shopdesk: the desktop program on the GTK backend. Every normal end
// happens inside `run`; what returns here is a start-up failure before
// set-up, reported as the program's "Error: …" line and exit code 1.
#include <cstdio>
#include <string>
#include <vector>

#include "lib.hpp"
#include "shell/gtk/gtk_shell.hpp"

int main(int argc, char** argv) {
  zarn::shell::gtk::GtkBackend backend;
  auto ended = zarn::app::run(backend, std::vector<std::string>(argv, argv + argc));
  if (!ended) {
    std::fputs(("Error: " + ended.error() + "\n").c_str(), stderr);
    return 1;
  }
  return *ended;
}
