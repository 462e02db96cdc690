// A second process for the Windows platform tests:
//   platform_peer_windows probe PATH   exit 0 when another handle holds the
//                                      lock and try_lock fails, 1 when free
//   platform_peer_windows wait         blocks until standard input ends
//   platform_peer_windows echo         copies standard input to output
// Exit 3 reports an unexpected error.
#include <cstdint>
#include <string_view>

#include <windows.h>

#include "platform/file.hpp"
#include "platform/stdio.hpp"

namespace {

int probe(const wchar_t* path) {
  auto file = platform::File::open(path, platform::OpenOptions{.read = true, .write = true});
  if (!file) return 3;
  const auto held = file->locked_by_other();
  const auto taken = file->try_lock();
  if (!held || !taken) return 3;
  if (*held && !*taken) return 0;
  if (!*held && *taken) return 1;
  return 3;
}

int copy_stdin(bool echo) {
  platform::prepare_binary_stdio();
  std::uint8_t buffer[4096];
  for (;;) {
    const auto got = platform::read_stdin(buffer);
    if (!got) return 3;
    if (*got == 0) return 0;
    if (echo && !platform::write_stdout(std::span(buffer, *got))) return 3;
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring_view mode = argc > 1 ? argv[1] : L"";
  if (mode == L"probe" && argc == 3) return probe(argv[2]);
  if (mode == L"wait") return copy_stdin(false);
  if (mode == L"echo") return copy_stdin(true);
  return 2;
}
