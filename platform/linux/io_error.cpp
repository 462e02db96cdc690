/*
 * Turns Linux errno values into IoError objects that carry a portable kind, the system's message
 * text and the raw number. last_os_error reads errno and hands it to from_os, which fetches the
 * text and gets the kind from the switch. No state is shared except errno itself, so a failure has
 * to be captured before another system or library call overwrites it.
 */
#include <cerrno>
#include <cstring>

#include "platform/io_error.hpp"

namespace platform {

namespace {

IoKind kind_of_errno(int code) noexcept {
  switch (code) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case EHOSTUNREACH: return IoKind::HostUnreachable;
    case ENETUNREACH: return IoKind::NetworkUnreachable;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case ENETDOWN: return IoKind::NetworkDown;
    case EPIPE: return IoKind::BrokenPipe;
    case EEXIST: return IoKind::AlreadyExists;
    case EAGAIN: return IoKind::WouldBlock;  // EWOULDBLOCK is the same value on Linux
    case ENOTDIR: return IoKind::NotADirectory;
    case EISDIR: return IoKind::IsADirectory;
    case ENOTEMPTY: return IoKind::DirectoryNotEmpty;
    case EROFS: return IoKind::ReadOnlyFilesystem;
    case ELOOP: return IoKind::FilesystemLoop;
    case ESTALE: return IoKind::StaleNetworkFileHandle;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case ENOSPC: return IoKind::StorageFull;
    case ESPIPE: return IoKind::NotSeekable;
    case EDQUOT: return IoKind::QuotaExceeded;
    case EFBIG: return IoKind::FileTooLarge;
    case EBUSY: return IoKind::ResourceBusy;
    case ETXTBSY: return IoKind::ExecutableFileBusy;
    case EDEADLK: return IoKind::Deadlock;
    case EXDEV: return IoKind::CrossesDevices;
    case EMLINK: return IoKind::TooManyLinks;
    case ENAMETOOLONG: return IoKind::InvalidFilename;
    case E2BIG: return IoKind::ArgumentListTooLong;
    case EINTR: return IoKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoKind::Unsupported;
    case ENOMEM: return IoKind::OutOfMemory;
    case EINPROGRESS: return IoKind::InProgress;
    case EMFILE:
    case ENFILE: return IoKind::TooManyOpenFiles;
    case EIO: return IoKind::InputOutputError;
    // A code outside the table loses only its kind: from_os still keeps its message and number.
    default: return IoKind::Uncategorized;
  }
}

}  // namespace

IoError IoError::from_os(int os_code) {
  char buffer[256];
  // GNU strerror_r: returns a pointer to the text, which may or may not be
  // the buffer.
  const char* text = ::strerror_r(os_code, buffer, sizeof buffer);
  // The text is copied into a std::string because it may sit in the local buffer, which is gone
  // after the return. ENOENT, for example, gives NotFound, the system's message and the number 2.
  return IoError{kind_of_errno(os_code), text != nullptr ? std::string(text) : std::string(), os_code};
}

// errno is copied into the argument before strerror_r runs, so a change made there cannot alter
// the reported code.
IoError IoError::last_os_error() { return from_os(errno); }

}  // namespace platform
