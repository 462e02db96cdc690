#include "platform/file.hpp"

#include <limits>
#include <mutex>
#include <unordered_set>

#include "../common/file_backend.hpp"
#include "win.hpp"

namespace platform {

namespace {

using win::as_handle;
using win::last_error;

// Byte-range locks. The lock of a file is two ranges taken in this order:
//   the main range, offset 0 and length 0xFFFFFFFF:0xFFFFFFFF, which is what
//   any other program that locks the whole file collides with; and
//   the probe byte just past it, at offset 0xFFFFFFFF:0xFFFFFFFF.
// Windows has no way to ask whether a range is locked without locking it,
// and a probe that took the main range even for an instant would make a
// holder that starts at that instant fail. So a probe only ever takes the
// probe byte, shared and without waiting: it fails exactly when a holder has
// that byte. A holder takes the main range first (this decides who holds
// the lock) and then the probe byte, waiting for it: at most probes hold it,
// each only between two system calls, and shared locks do not block one
// another, so two probes never see each other.
constexpr std::uint64_t main_offset = 0;
constexpr std::uint64_t main_length = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t probe_offset = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t probe_length = 1;

// Windows refuses a second lock call on a range the same handle holds, and
// would report the handle's own lock as someone else's. The handles of this
// process that hold their file's lock are kept here, so that for them
// try_lock and lock succeed at once and locked_by_other says no, as the
// interface promises: only another handle conflicts.
class HeldLocks {
 public:
  bool contains(std::intptr_t handle) {
    const std::lock_guard guard(mutex_);
    return handles_.contains(handle);
  }
  void add(std::intptr_t handle) {
    const std::lock_guard guard(mutex_);
    handles_.insert(handle);
  }
  void remove(std::intptr_t handle) noexcept {
    const std::lock_guard guard(mutex_);
    handles_.erase(handle);
  }

 private:
  std::mutex mutex_;
  std::unordered_set<std::intptr_t> handles_;
};

HeldLocks& held_locks() noexcept {
  static HeldLocks held;
  return held;
}

OVERLAPPED at_offset(std::uint64_t offset) noexcept {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(offset);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return position;
}

bool lock_range(HANDLE handle, DWORD flags, std::uint64_t offset, std::uint64_t length) noexcept {
  OVERLAPPED position = at_offset(offset);
  return ::LockFileEx(handle, flags, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &position) != 0;
}

bool unlock_range(HANDLE handle, std::uint64_t offset, std::uint64_t length) noexcept {
  OVERLAPPED position = at_offset(offset);
  return ::UnlockFileEx(handle, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &position) != 0;
}

// Takes the probe byte after the main range is held; gives the main range
// back when that fails, so a failed lock call leaves nothing held.
IoResult<void> take_probe_byte(HANDLE handle) {
  if (lock_range(handle, LOCKFILE_EXCLUSIVE_LOCK, probe_offset, probe_length)) return {};
  const IoError error = IoError::last_os_error();
  unlock_range(handle, main_offset, main_length);
  return std::unexpected(error);
}

bool is_link_tag(DWORD attributes, DWORD reparse_tag) noexcept {
  // Symbolic links and junctions carry name-surrogate tags; other reparse
  // points (deduplicated or cloud files) stand for the file itself.
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag);
}

EntryKind kind_of(DWORD attributes, DWORD reparse_tag) noexcept {
  if (is_link_tag(attributes, reparse_tag)) return EntryKind::Symlink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::Directory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::Other;
  return EntryKind::Regular;
}

bool is_not_found(DWORD error) noexcept { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

bool is_folder(const std::filesystem::path& path) noexcept {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

HANDLE open_raw(const std::filesystem::path& path, DWORD access, DWORD disposition, DWORD flags) noexcept {
  // No security attributes: the handle is never inherited by a program we
  // start. Other processes may read, write and delete alongside us.
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       disposition, flags, nullptr);
}

DWORD disposition_of(const OpenOptions& options) noexcept {
  if (options.create_new) return CREATE_NEW;
  if (options.create) return options.truncate ? CREATE_ALWAYS : OPEN_ALWAYS;
  return options.truncate ? TRUNCATE_EXISTING : OPEN_EXISTING;
}

DWORD access_of(const OpenOptions& options) noexcept {
  DWORD access = 0;
  if (options.read) access |= GENERIC_READ;
  if (options.append) {
    // Without FILE_WRITE_DATA every write lands at the end of the file, as
    // O_APPEND does, even when several handles append at once.
    access |= FILE_GENERIC_WRITE & ~static_cast<DWORD>(FILE_WRITE_DATA);
  } else if (options.write) {
    access |= GENERIC_WRITE;
  }
  return access;
}

// The path's own prefix form, without "\\?\" where the plain form names the
// same file (the long form stays: dropping it would change the meaning).
std::filesystem::path without_verbatim_prefix(std::wstring text) {
  constexpr std::wstring_view verbatim = L"\\\\?\\";
  constexpr std::wstring_view verbatim_unc = L"\\\\?\\UNC\\";
  if (!text.starts_with(verbatim) || text.size() - verbatim.size() >= MAX_PATH) return text;
  if (text.starts_with(verbatim_unc)) return L"\\\\" + text.substr(verbatim_unc.size());
  if (text.size() >= verbatim.size() + 3 && text[verbatim.size() + 1] == L':' &&
      text[verbatim.size() + 2] == L'\\') {
    return text.substr(verbatim.size());
  }
  return text;
}

}  // namespace

IoResult<std::intptr_t> backend::open_file(const std::filesystem::path& path, const OpenOptions& options) {
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (options.no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  win::UniqueHandle handle(open_raw(path, access_of(options), disposition_of(options), flags));
  if (!handle.valid()) return last_error();

  if (options.no_follow) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag)) return last_error();
    if (is_link_tag(tag.FileAttributes, tag.ReparseTag)) {
      return std::unexpected(IoError::from_os(static_cast<int>(win::error_stopped_on_symlink)));
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      // Not a link: open what the reparse point stands for.
      handle.reset(open_raw(path, access_of(options), disposition_of(options), FILE_ATTRIBUTE_NORMAL));
      if (!handle.valid()) return last_error();
    }
  }
  if (options.regular_only) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle.get(), &info)) return last_error();
    if (::GetFileType(handle.get()) != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return std::unexpected(IoError::custom(IoKind::InvalidInput, "not a regular file"));
    }
  }
  return reinterpret_cast<std::intptr_t>(handle.release());
}

bool File::is_open() const noexcept { return handle_ != -1 && handle_ != 0; }

void File::close() noexcept {
  if (is_open()) {
    // Closing the handle also drops every lock it holds.
    held_locks().remove(handle_);
    ::CloseHandle(as_handle(handle_));
    handle_ = -1;
  }
}

IoResult<std::uint64_t> File::size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(as_handle(handle_), &size)) return last_error();
  return static_cast<std::uint64_t>(size.QuadPart);
}

IoResult<void> File::write_all(std::span<const std::uint8_t> data) {
  return win::write_all(as_handle(handle_), data.data(), data.size());
}

IoResult<void> File::write_all(std::string_view text) {
  return win::write_all(as_handle(handle_), text.data(), text.size());
}

IoResult<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const std::size_t left = buffer.size() - done;
    const DWORD want = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    OVERLAPPED position = at_offset(offset + done);
    DWORD got = 0;
    if (!::ReadFile(as_handle(handle_), buffer.data() + done, want, &got, &position)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return last_error();
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

IoResult<void> File::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t left = data.size() - done;
    const DWORD want = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    OVERLAPPED position = at_offset(offset + done);
    DWORD written = 0;
    if (!::WriteFile(as_handle(handle_), data.data() + done, want, &written, &position)) return last_error();
    if (written == 0) return std::unexpected(IoError::custom(IoKind::WriteZero, "failed to write whole buffer"));
    done += written;
  }
  return {};
}

IoResult<void> File::truncate(std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) {
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "offset too large"));
  }
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!::SetFileInformationByHandle(as_handle(handle_), FileEndOfFileInfo, &end, sizeof end)) return last_error();
  return {};
}

IoResult<void> File::sync() {
  if (!::FlushFileBuffers(as_handle(handle_))) return last_error();
  return {};
}

IoResult<bool> File::try_lock() {
  if (held_locks().contains(handle_)) return true;
  const HANDLE handle = as_handle(handle_);
  if (!lock_range(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, main_offset, main_length)) {
    if (::GetLastError() == ERROR_LOCK_VIOLATION) return false;
    return last_error();
  }
  if (auto probe = take_probe_byte(handle); !probe) return std::unexpected(std::move(probe.error()));
  held_locks().add(handle_);
  return true;
}

IoResult<void> File::lock() {
  if (held_locks().contains(handle_)) return {};
  const HANDLE handle = as_handle(handle_);
  // Synchronous handle: the call returns once the range is granted.
  if (!lock_range(handle, LOCKFILE_EXCLUSIVE_LOCK, main_offset, main_length)) return last_error();
  if (auto probe = take_probe_byte(handle); !probe) return probe;
  held_locks().add(handle_);
  return {};
}

IoResult<void> File::unlock() {
  held_locks().remove(handle_);
  const HANDLE handle = as_handle(handle_);
  const bool probe_released = unlock_range(handle, probe_offset, probe_length);
  const IoError probe_error = probe_released ? IoError{} : IoError::last_os_error();
  if (!unlock_range(handle, main_offset, main_length)) return last_error();
  if (!probe_released) return std::unexpected(probe_error);
  return {};
}

IoResult<bool> File::locked_by_other() const {
  // Held through this handle: exclusive, so no other handle can have it.
  if (held_locks().contains(handle_)) return false;
  const HANDLE handle = as_handle(handle_);
  if (lock_range(handle, LOCKFILE_FAIL_IMMEDIATELY, probe_offset, probe_length)) {
    unlock_range(handle, probe_offset, probe_length);
    return false;
  }
  if (::GetLastError() == ERROR_LOCK_VIOLATION) return true;
  return last_error();
}

IoResult<EntryKind> entry_kind(const std::filesystem::path& path) {
  // Attributes of the path itself: a link's own, never its target's.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (is_not_found(::GetLastError())) return EntryKind::Missing;
    return last_error();
  }
  DWORD tag = 0;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
      if (is_not_found(::GetLastError())) return EntryKind::Missing;
      return last_error();
    }
    ::FindClose(search);
    tag = found.dwReserved0;
  }
  return kind_of(attributes, tag);
}

IoResult<bool> is_mount_root(const std::filesystem::path&) { return false; }

IoResult<void> create_private_dirs(const std::filesystem::path& path) {
  // New folders take the access rules of the folder they are made in; under
  // the user's local application data that is the user alone.
  std::filesystem::path target = path;
  while (!target.empty() && !target.has_filename() && target != target.root_path()) target = target.parent_path();
  if (target.empty()) return {};

  if (::CreateDirectoryW(target.c_str(), nullptr)) return {};
  const DWORD error = ::GetLastError();
  if (error != ERROR_PATH_NOT_FOUND) {
    if (is_folder(target)) return {};
    return std::unexpected(IoError::from_os(static_cast<int>(error)));
  }
  const auto parent = target.parent_path();
  if (parent == target) return std::unexpected(IoError::from_os(static_cast<int>(error)));
  if (auto made = create_private_dirs(parent); !made) return made;
  // Another process may have made it in the meantime: that is no error.
  if (::CreateDirectoryW(target.c_str(), nullptr) || is_folder(target)) return {};
  return last_error();
}

IoResult<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  win::UniqueHandle handle(open_raw(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
  if (!handle.valid()) return last_error();
  std::vector<std::uint8_t> content;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(handle.get(), &size) && size.QuadPart > 0 &&
      static_cast<std::uint64_t>(size.QuadPart) < (std::uint64_t{1} << 31)) {
    content.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  std::uint8_t chunk[16384];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(handle.get(), chunk, sizeof chunk, &got, nullptr)) return last_error();
    if (got == 0) return content;
    content.insert(content.end(), chunk, chunk + got);
  }
}

IoResult<void> remove_file(const std::filesystem::path& path) {
  if (!::DeleteFileW(path.c_str())) return last_error();
  return {};
}

IoResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target is refused.
  if (!::MoveFileExW(from.c_str(), to.c_str(), 0)) return last_error();
  return {};
}

IoResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& path) {
  WIN32_FIND_DATAW found{};
  const std::filesystem::path pattern = path / L"*";
  const HANDLE search =
      ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  std::vector<DirEntry> entries;
  if (search == INVALID_HANDLE_VALUE) {
    // A folder with no entries at all (a drive's root can be one).
    if (::GetLastError() == ERROR_FILE_NOT_FOUND && is_folder(path)) return entries;
    return last_error();
  }
  for (;;) {
    const std::wstring_view name(found.cFileName);
    if (name != L"." && name != L"..") {
      entries.push_back(DirEntry{win::narrow(name), kind_of(found.dwFileAttributes, found.dwReserved0),
                                 win::file_time_to_unix_seconds(win::file_time_value(found.ftLastWriteTime))});
    }
    if (!::FindNextFileW(search, &found)) {
      const DWORD error = ::GetLastError();
      ::FindClose(search);
      if (error == ERROR_NO_MORE_FILES) return entries;
      return std::unexpected(IoError::from_os(static_cast<int>(error)));
    }
  }
}

IoResult<std::filesystem::path> canonicalize(const std::filesystem::path& path) {
  // Opening follows every link; the handle then knows the final path in the
  // letter case the file system stores.
  win::UniqueHandle handle(open_raw(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (!handle.valid()) return last_error();
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(handle.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return last_error();
    if (length < buffer.size()) {
      buffer.resize(length);
      return without_verbatim_prefix(std::move(buffer));
    }
    buffer.resize(length);  // the size needed, terminator included
  }
}

}  // namespace platform
