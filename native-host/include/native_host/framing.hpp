// Native-messaging frames on standard input and output: a 4-byte
// little-endian length, then that many bytes of UTF-8 JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "desktop_core/json.hpp"
#include "platform/io_error.hpp"

namespace native_host {

inline constexpr std::uint32_t max_incoming_message = 1'048'576;

struct EndOfInput {};
using ReadOutcome = std::variant<std::vector<std::uint8_t>, EndOfInput>;

// Where bytes come from and go to; the process's stdin/stdout by default,
// replaceable so the framing can be exercised in memory.
struct ByteSource {
  std::function<platform::IoResult<std::size_t>(std::span<std::uint8_t>)> read;
};
struct ByteSink {
  std::function<platform::IoResult<void>(std::span<const std::uint8_t>)> write;
};
ByteSource stdin_source();
ByteSink stdout_sink();

// One message; end of input only when nothing at all was read.
platform::IoResult<ReadOutcome> read_native_message(const ByteSource& source);
platform::IoResult<ReadOutcome> read_native_message();  // from stdin

// The frame of a serialised JSON text (no size cap here).
std::vector<std::uint8_t> frame(std::string_view body);

// Serialises (compact, sorted keys) and writes one frame under the
// process-wide output lock, so frames of different threads never interleave.
// A frame whose body exceeds max_incoming_message is refused with
// InvalidData: browsers close the port on such a frame.
platform::IoResult<void> write_native_message(const desktop_core::json::Value& value);
platform::IoResult<void> write_native_message(const desktop_core::json::Value& value, const ByteSink& sink);

}  // namespace native_host
