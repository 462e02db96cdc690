// I/O errors as values. Kinds carry stable names because they are written
// into diagnostic lines (io_kind=...) that people and tests read.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace platform {

enum class IoKind {
  NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, HostUnreachable,
  NetworkUnreachable, ConnectionAborted, NotConnected, AddrInUse, AddrNotAvailable,
  NetworkDown, BrokenPipe, AlreadyExists, WouldBlock, NotADirectory, IsADirectory,
  DirectoryNotEmpty, ReadOnlyFilesystem, FilesystemLoop, StaleNetworkFileHandle,
  InvalidInput, InvalidData, TimedOut, WriteZero, StorageFull, NotSeekable,
  QuotaExceeded, FileTooLarge, ResourceBusy, ExecutableFileBusy, Deadlock,
  CrossesDevices, TooManyLinks, InvalidFilename, ArgumentListTooLong, Interrupted,
  Unsupported, UnexpectedEof, OutOfMemory, InProgress, TooManyOpenFiles,
  InputOutputError, Other, Uncategorized,
};

std::string_view io_kind_name(IoKind kind) noexcept;

struct IoError {
  IoKind kind = IoKind::Other;
  std::string message;  // OS text for OS errors, our own text otherwise
  int os_code = 0;      // errno / GetLastError(); 0 for errors of our own

  // An error of our own (no OS code), e.g. {InvalidData, "invalid native message size"}.
  static IoError custom(IoKind kind, std::string message);
  // An error from the operating system's last-error value (errno on Linux,
  // GetLastError() on Windows), mapped to a kind.
  static IoError from_os(int os_code);
  // The calling thread's last OS error.
  static IoError last_os_error();

  // Diagnostic rendering, e.g.
  //   Os { code: 2, kind: NotFound, message: "No such file or directory" }
  //   Custom { kind: InvalidData, error: "invalid native message size" }
  std::string debug() const;
};

template <class T>
using IoResult = std::expected<T, IoError>;

}  // namespace platform
