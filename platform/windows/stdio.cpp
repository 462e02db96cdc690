#include "platform/stdio.hpp"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "win.hpp"

namespace platform {

void prepare_binary_stdio() noexcept {
  // The frames go through the handles directly; binary mode keeps anything
  // that still uses the C streams from turning "\n" into "\r\n" in them.
  // A write to a closed pipe fails with ERROR_NO_DATA on Windows (no signal).
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
}

IoResult<std::size_t> read_stdin(std::span<std::uint8_t> buffer) {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  // No standard input at all reads as an empty one.
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return 0;
  const DWORD want = buffer.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(buffer.size());
  DWORD got = 0;
  if (!::ReadFile(input, buffer.data(), want, &got, nullptr)) {
    // The writer closing its end of the pipe is the normal end of input.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return win::last_error();
  }
  return static_cast<std::size_t>(got);
}

IoResult<void> write_stdout(std::span<const std::uint8_t> data) {
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  return win::write_all(output, data.data(), data.size());
}

void write_stderr(std::string_view text) noexcept {
  try {
    const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (::GetConsoleMode(error, &mode)) {
      // A console shows UTF-8 bytes as mojibake; it takes UTF-16 text.
      const std::wstring wide = win::widen(text);
      DWORD written = 0;
      ::WriteConsoleW(error, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
      return;
    }
    [[maybe_unused]] const auto ignored = win::write_all(error, text.data(), text.size());
  } catch (...) {
    // Nothing sensible can report a failure to write the error stream.
  }
}

}  // namespace platform
