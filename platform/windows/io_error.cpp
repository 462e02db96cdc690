/*
 * Turns a Win32 error code into an IoError holding a portable kind, the system's own text and the
 * original number. Both entry points end in from_os, which derives kind and text separately from
 * the same code, so a code with no kind of its own still keeps its text and number.
 */
#include "platform/io_error.hpp"

#include "win.hpp"

namespace platform {

namespace {

// Several codes can share one kind: ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND both give
// NotFound. Callers that must tell them apart need the stored number. Codes not listed fall to
// Uncategorized.
IoKind kind_of_error(DWORD code) noexcept {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return IoKind::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD: return IoKind::PermissionDenied;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return IoKind::AlreadyExists;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return IoKind::BrokenPipe;
    case ERROR_INVALID_PARAMETER: return IoKind::InvalidInput;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return IoKind::OutOfMemory;
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT:
    case ERROR_TIMEOUT: return IoKind::TimedOut;
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_NOT_SUPPORTED: return IoKind::Unsupported;
    case ERROR_HOST_UNREACHABLE: return IoKind::HostUnreachable;
    case ERROR_NETWORK_UNREACHABLE: return IoKind::NetworkUnreachable;
    case ERROR_DIRECTORY: return IoKind::NotADirectory;
    case ERROR_DIR_NOT_EMPTY: return IoKind::DirectoryNotEmpty;
    case ERROR_WRITE_PROTECT: return IoKind::ReadOnlyFilesystem;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return IoKind::StorageFull;
    case ERROR_SEEK_ON_DEVICE: return IoKind::NotSeekable;
    case win::error_disk_quota_exceeded: return IoKind::QuotaExceeded;
    case ERROR_FILE_TOO_LARGE: return IoKind::FileTooLarge;
    case ERROR_BUSY: return IoKind::ResourceBusy;
    case ERROR_POSSIBLE_DEADLOCK: return IoKind::Deadlock;
    case ERROR_NOT_SAME_DEVICE: return IoKind::CrossesDevices;
    case ERROR_TOO_MANY_LINKS: return IoKind::TooManyLinks;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_NAME: return IoKind::InvalidFilename;
    case ERROR_CANT_RESOLVE_FILENAME:
    case win::error_stopped_on_symlink: return IoKind::FilesystemLoop;
    case ERROR_TOO_MANY_OPEN_FILES: return IoKind::TooManyOpenFiles;
    case ERROR_HANDLE_EOF: return IoKind::UnexpectedEof;
    case ERROR_IO_PENDING: return IoKind::InProgress;
    case ERROR_OPERATION_ABORTED: return IoKind::Interrupted;
    case ERROR_CRC:
    case ERROR_IO_DEVICE: return IoKind::InputOutputError;
    default: return IoKind::Uncategorized;
  }
}

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the call allocates the text and stores its address through the pointer
  // argument, hence the cast. IGNORE_INSERTS leaves placeholders such as %1 as they are, since no
  // arguments are passed for them.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // On failure length is 0, so the view is empty and the fallback below applies.
  std::wstring_view text(buffer != nullptr ? buffer : L"", length);
  // System texts end in a line break, which would split a diagnostic line.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.remove_suffix(1);
  // The view points into the system's buffer, so the text is converted before LocalFree. A code
  // without a system text, say 123456, gives "OS error 123456".
  std::string message = text.empty() ? "OS error " + std::to_string(code) : win::narrow(text);
  if (buffer != nullptr) ::LocalFree(buffer);
  return message;
}

}  // namespace

IoError IoError::from_os(int os_code) {
  const auto code = static_cast<DWORD>(os_code);
  return IoError{kind_of_error(code), system_message(code), os_code};
}

// The last error is per thread and later API calls may overwrite it, so call this directly after
// the failing one.
IoError IoError::last_os_error() { return from_os(static_cast<int>(::GetLastError())); }

}  // namespace platform
