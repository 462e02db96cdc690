#include "native_host/framing.hpp"

#include <mutex>

#include "desktop_core/try.hpp"
#include "platform/stdio.hpp"

namespace native_host {
namespace {

using platform::IoError;
using platform::IoKind;

std::mutex& stdout_mutex() {
  static std::mutex m;
  return m;
}

// Reads exactly buffer.size() bytes; the input ending first is UnexpectedEof.
platform::IoResult<void> read_exact(const ByteSource& source, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ZARN_TRY(n, source.read(buffer.subspan(done)));
    if (n == 0) return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    done += n;
  }
  return {};
}

}  // namespace

ByteSource stdin_source() { return ByteSource{[](std::span<std::uint8_t> b) { return platform::read_stdin(b); }}; }

ByteSink stdout_sink() {
  return ByteSink{[](std::span<const std::uint8_t> b) { return platform::write_stdout(b); }};
}

platform::IoResult<ReadOutcome> read_native_message(const ByteSource& source) {
  std::uint8_t header[4];
  std::size_t got = 0;
  while (got == 0) {
    ZARN_TRY(n, source.read(std::span(header, 1)));
    if (n == 0) return ReadOutcome{EndOfInput{}};
    got = n;
  }
  ZARN_TRY_VOID(read_exact(source, std::span(header + 1, 3)));
  const std::uint32_t length = static_cast<std::uint32_t>(header[0]) | (static_cast<std::uint32_t>(header[1]) << 8) |
                               (static_cast<std::uint32_t>(header[2]) << 16) |
                               (static_cast<std::uint32_t>(header[3]) << 24);
  if (length == 0 || length > max_incoming_message) {
    return std::unexpected(IoError::custom(IoKind::InvalidData, "invalid native message size"));
  }
  std::vector<std::uint8_t> body(length);
  ZARN_TRY_VOID(read_exact(source, body));
  return ReadOutcome{std::move(body)};
}

platform::IoResult<ReadOutcome> read_native_message() {
  static const ByteSource source = stdin_source();
  return read_native_message(source);
}

std::vector<std::uint8_t> frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + 4);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

platform::IoResult<void> write_native_message(const desktop_core::json::Value& value, const ByteSink& sink) {
  const std::string body = desktop_core::json::write(value);
  // Chromium closes the port on a frame over its limit, which would end the
  // whole connection; refusing this one message keeps the port usable.
  if (body.size() > max_incoming_message) {
    return std::unexpected(IoError::custom(IoKind::InvalidData, "native message too large"));
  }
  const auto bytes = frame(body);
  std::lock_guard lock(stdout_mutex());
  // Length and body in one write: a failed write leaves no half frame behind
  // us that we could still complete.
  return sink.write(bytes);
}

platform::IoResult<void> write_native_message(const desktop_core::json::Value& value) {
  static const ByteSink sink = stdout_sink();
  return write_native_message(value, sink);
}

}  // namespace native_host
