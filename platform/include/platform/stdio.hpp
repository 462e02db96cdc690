// The process's standard streams as raw byte channels (no buffering, binary).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/io_error.hpp"

namespace platform {

// Prepares the streams for framed binary traffic: binary mode, and a write
// to a closed pipe reported as BrokenPipe instead of ending the process.
void prepare_binary_stdio() noexcept;

// One read of at most buffer.size() bytes; 0 means end of input. Retries
// interrupted reads.
IoResult<std::size_t> read_stdin(std::span<std::uint8_t> buffer);

// Writes everything or fails.
IoResult<void> write_stdout(std::span<const std::uint8_t> data);

// Best effort; never fails loudly.
void write_stderr(std::string_view text) noexcept;

}  // namespace platform
