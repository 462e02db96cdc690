/*
 * Turns I/O errors into stable text for diagnostic lines. A kind's name comes from a table indexed
 * by the enum's value, and debug() joins it with the quoted message, in one of two forms depending
 * on whether an OS code is present.
 */
#include "platform/io_error.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

namespace platform {

namespace {

// Indexed by the enum's value; the order must follow the declaration.
constexpr std::array<std::string_view, 44> kind_names = {
    "NotFound", "PermissionDenied", "ConnectionRefused", "ConnectionReset", "HostUnreachable",
    "NetworkUnreachable", "ConnectionAborted", "NotConnected", "AddrInUse", "AddrNotAvailable",
    "NetworkDown", "BrokenPipe", "AlreadyExists", "WouldBlock", "NotADirectory", "IsADirectory",
    "DirectoryNotEmpty", "ReadOnlyFilesystem", "FilesystemLoop", "StaleNetworkFileHandle",
    "InvalidInput", "InvalidData", "TimedOut", "WriteZero", "StorageFull", "NotSeekable",
    "QuotaExceeded", "FileTooLarge", "ResourceBusy", "ExecutableFileBusy", "Deadlock",
    "CrossesDevices", "TooManyLinks", "InvalidFilename", "ArgumentListTooLong", "Interrupted",
    "Unsupported", "UnexpectedEof", "OutOfMemory", "InProgress", "TooManyOpenFiles",
    "InputOutputError", "Other", "Uncategorized",
};
// Fails the build when the table's declared size and the enum drift apart, provided Uncategorized
// stays last. Names in the wrong order go unnoticed here.
static_assert(kind_names.size() == static_cast<std::size_t>(IoKind::Uncategorized) + 1);

// Diagnostic lines must stay on one line and be unambiguous, whatever the
// message holds, so it is written as a quoted, escaped string.
void append_quoted(std::string& out, std::string_view text) {
  constexpr std::string_view hex = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters; the cast lets UTF-8 text through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u00";
          out += hex[byte >> 4];
          out += hex[byte & 0x0f];
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
}

}  // namespace

std::string_view io_kind_name(IoKind kind) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  // A value outside the enum gets the fallback name instead of reading past the table; a negative
  // one converts to a huge index and is caught too.
  return index < kind_names.size() ? kind_names[index] : std::string_view("Uncategorized");
}

IoError IoError::custom(IoKind kind, std::string message) {
  return IoError{kind, std::move(message), 0};
}

std::string IoError::debug() const {
  std::string out;
  if (os_code != 0) {
    out += "Os { code: ";
    out += std::to_string(os_code);
    out += ", kind: ";
    out += io_kind_name(kind);
    out += ", message: ";
    append_quoted(out, message);
  } else {
    out += "Custom { kind: ";
    out += io_kind_name(kind);
    out += ", error: ";
    append_quoted(out, message);
  }
  out += " }";
  return out;
}

}  // namespace platform
