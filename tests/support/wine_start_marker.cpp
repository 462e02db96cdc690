// Linked into every Windows test program (cmake/WindowsTests.cmake). Before
// any other initializer of the program, it creates the file that
// SHOPDESK_WINE_START_MARKER names: scripts/wine-run.sh then knows that a
// program which ended without it died inside Wine's start-up, before any of
// the program's own code ran, and only such a program is started again.
#include <cstdio>
#include <cstdlib>

namespace {

struct StartMarker {
  StartMarker() {
    const char* path = std::getenv("SHOPDESK_WINE_START_MARKER");
    if (path == nullptr || *path == '\0') return;
    if (std::FILE* file = std::fopen(path, "wb")) std::fclose(file);
  }
};

// The lowest priority a program may use: it runs before the static
// initializers of the test sources and of GoogleTest.
__attribute__((init_priority(101))) const StartMarker start_marker;

}  // namespace
