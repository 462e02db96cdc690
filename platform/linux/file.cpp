/*
 * Implements file handles, whole-file locks and path operations directly on Linux system calls.
 * backend::open_file turns an OpenOptions into a descriptor and hands it out as an integer, which
 * the File methods narrow back for their own calls. Positions and lengths pass through to_offset
 * before they reach the kernel, and a failed system call comes back as an IoError built from
 * errno. The free functions after File work on paths and keep no state between calls.
 */
#include "platform/file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../common/file_backend.hpp"
#include "posix_io.hpp"

namespace platform {

namespace {

using posix::retry_eintr;

// Reads errno, so it must run before another call can overwrite the failure being reported.
std::unexpected<IoError> os_error() { return std::unexpected(IoError::last_os_error()); }

int fd_of(std::intptr_t handle) noexcept { return static_cast<int>(handle); }

// off_t is signed: with a 64-bit off_t, 2^63 would turn negative in the cast, so values above 2^63
// - 1 are refused first.
IoResult<off_t> to_offset(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "offset too large"));
  }
  return static_cast<off_t>(value);
}

// Symlink can only come out of a mode read without following links, as entry_kind and list_dir do.
EntryKind kind_of_mode(mode_t mode) noexcept {
  if (S_ISREG(mode)) return EntryKind::Regular;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

// Append counts as writing, so read plus append gives O_RDWR | O_APPEND. With neither read nor
// write access asked for, the file opens read-only.
int open_flags(const OpenOptions& options) {
  int flags = O_CLOEXEC;
  const bool writes = options.write || options.append;
  if (options.read && writes) {
    flags |= O_RDWR;
  } else if (writes) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (options.append) flags |= O_APPEND;
  if (options.create) flags |= O_CREAT;
  // O_EXCL makes the open fail with EEXIST when the name is already there, even as a dangling
  // symlink.
  if (options.create_new) flags |= O_CREAT | O_EXCL;
  if (options.truncate) flags |= O_TRUNC;
  if (options.no_follow) flags |= O_NOFOLLOW;
  // Opening a FIFO would block until a peer shows up; for a handle that must
  // be a regular file, open without waiting and let the type check refuse it.
  if (options.regular_only) flags |= O_NONBLOCK;
  return flags;
}

// A whole-file open-file-description lock: owned by this handle alone, so a
// second handle in the same process conflicts, and closing some other
// descriptor of the file never drops it.
flock whole_file(short type) noexcept {
  flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  // Start 0 with length 0 covers the file to its end, however far it grows later.
  lock.l_start = 0;
  lock.l_len = 0;
  // The kernel rejects open-file-description lock calls with EINVAL unless l_pid is 0.
  lock.l_pid = 0;
  return lock;
}

}  // namespace

IoResult<std::intptr_t> backend::open_file(const std::filesystem::path& path, const OpenOptions& options) {
  const int flags = open_flags(options);
  // Mode 0600 matters only when the call creates the file. Until release() below, the UniqueFd
  // owns the descriptor, so the early error returns don't leak it.
  posix::UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), flags, 0600); }));
  if (!fd.valid()) return os_error();
  if (options.regular_only) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return os_error();
    if (!S_ISREG(info.st_mode)) return std::unexpected(IoError::custom(IoKind::InvalidInput, "not a regular file"));
    // O_NONBLOCK was needed only to get past the open. Clearing just that bit in the current
    // status keeps others such as O_APPEND.
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return os_error();
  }
  return fd.release();
}

// 0 is a valid descriptor, so only negative values mean closed.
bool File::is_open() const noexcept { return handle_ >= 0; }

void File::close() noexcept {
  if (handle_ >= 0) {
    // Linux frees the descriptor even when close reports EINTR: never retry.
    ::close(fd_of(handle_));
    // Makes a second close a no-op; otherwise it could close an unrelated file that had since been
    // given the same number.
    handle_ = -1;
  }
}

IoResult<std::uint64_t> File::size() const {
  struct stat info {};
  if (::fstat(fd_of(handle_), &info) != 0) return os_error();
  return static_cast<std::uint64_t>(info.st_size);
}

IoResult<void> File::write_all(std::span<const std::uint8_t> data) { return posix::write_all(fd_of(handle_), data); }

IoResult<void> File::write_all(std::string_view text) {
  return write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Fills the buffer unless the file ends first, so a short count means end of file. Reading 8 bytes
// at offset 6 of a 10-byte file gets 4, then 0 at offset 10, and returns 4. pread leaves the
// handle's own file position alone.
IoResult<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const auto at = to_offset(offset + done);
    if (!at) return std::unexpected(at.error());
    const ssize_t got =
        retry_eintr([&] { return ::pread(fd_of(handle_), buffer.data() + done, buffer.size() - done, *at); });
    if (got < 0) return os_error();
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// Continues after partial writes; an error midway leaves the earlier bytes in the file. On a
// handle opened with append, Linux pwrite adds at the end whatever the offset.
IoResult<void> File::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const auto at = to_offset(offset + done);
    if (!at) return std::unexpected(at.error());
    const ssize_t written =
        retry_eintr([&] { return ::pwrite(fd_of(handle_), data.data() + done, data.size() - done, *at); });
    if (written < 0) return os_error();
    // No progress and no errno to report: without this exit the loop would repeat the same write
    // forever.
    if (written == 0) return std::unexpected(IoError::custom(IoKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<std::size_t>(written);
  }
  return {};
}

// A length beyond the current end extends the file with zero bytes.
IoResult<void> File::truncate(std::uint64_t length) {
  const auto at = to_offset(length);
  if (!at) return std::unexpected(at.error());
  if (retry_eintr([&] { return ::ftruncate(fd_of(handle_), *at); }) != 0) return os_error();
  return {};
}

IoResult<void> File::sync() {
  if (retry_eintr([&] { return ::fsync(fd_of(handle_)); }) != 0) return os_error();
  return {};
}

// Returns false only for a conflicting lock, which the kernel may report as EAGAIN or EACCES;
// other failures are errors. A write lock needs a handle opened for writing.
IoResult<bool> File::try_lock() {
  flock lock = whole_file(F_WRLCK);
  if (retry_eintr([&] { return ::fcntl(fd_of(handle_), F_OFD_SETLK, &lock); }) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  return os_error();
}

// The W variant waits until the conflicting lock is gone, where try_lock returns at once.
IoResult<void> File::lock() {
  flock lock = whole_file(F_WRLCK);
  if (retry_eintr([&] { return ::fcntl(fd_of(handle_), F_OFD_SETLKW, &lock); }) != 0) return os_error();
  return {};
}

IoResult<void> File::unlock() {
  flock lock = whole_file(F_UNLCK);
  if (retry_eintr([&] { return ::fcntl(fd_of(handle_), F_OFD_SETLK, &lock); }) != 0) return os_error();
  return {};
}

IoResult<bool> File::locked_by_other() const {
  // F_OFD_GETLK reports a conflict without taking anything; a lock held
  // through this same handle does not conflict with it.
  flock lock = whole_file(F_WRLCK);
  if (retry_eintr([&] { return ::fcntl(fd_of(handle_), F_OFD_GETLK, &lock); }) != 0) return os_error();
  // The kernel overwrites the struct: l_type becomes F_UNLCK when the lock could be placed, else
  // it describes the lock in the way. The answer can be outdated as soon as it is returned.
  return lock.l_type != F_UNLCK;
}

// lstat looks at the name itself, so a dangling symlink is Symlink, not Missing. ENOENT also
// covers a missing parent folder.
IoResult<EntryKind> entry_kind(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return kind_of_mode(info.st_mode);
  if (errno == ENOENT) return EntryKind::Missing;
  return os_error();
}

IoResult<bool> is_mount_root(const std::filesystem::path& path) {
  struct statx own {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &own) != 0)
    return os_error();
  // The mask tells whether the attribute is supported here; without that check, an unset bit could
  // not be told from an unknown one.
  if ((own.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) return (own.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // Older kernels: a mount id other than the parent's. The device number
  // alone would miss a bind mount of the same file system.
  struct statx parent {};
  // A bare name such as "data" has an empty parent_path, which statx would reject; its parent is
  // the current folder.
  const auto above = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  if (::statx(AT_FDCWD, above.c_str(), 0, STATX_BASIC_STATS | STATX_MNT_ID, &parent) != 0) return os_error();
  // stx_mnt_id holds a value only if its mask bit came back, so both results must have it.
  if ((own.stx_mask & STATX_MNT_ID) != 0 && (parent.stx_mask & STATX_MNT_ID) != 0)
    return own.stx_mnt_id != parent.stx_mnt_id;
  // Last resort: compare device numbers. The inode test catches "/", which is its own parent.
  return own.stx_dev_major != parent.stx_dev_major || own.stx_dev_minor != parent.stx_dev_minor ||
         own.stx_ino == parent.stx_ino;
}

// Tries the deepest folder first and climbs only on ENOENT. For "a/b/c" with just "a" present, the
// first mkdir fails, the recursive call makes "a/b", and the second mkdir makes "c". Folders that
// already exist keep their mode.
IoResult<void> create_private_dirs(const std::filesystem::path& path) {
  std::filesystem::path target = path;
  // "a/b/" names the same folder as "a/b"; its parent must be "a".
  while (!target.empty() && !target.has_filename() && target != target.root_path()) target = target.parent_path();
  if (target.empty()) return {};

  const auto is_directory = [&target] {
    struct stat info {};
    return ::stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  };
  if (::mkdir(target.c_str(), 0700) == 0) return {};
  if (errno != ENOENT) {
    // Accepts an existing folder whatever mkdir's error was; stat follows links, so a symlink to a
    // folder counts too.
    if (is_directory()) return {};
    return os_error();
  }
  const auto parent = target.parent_path();
  // The root is its own parent, so without this stop the recursion would not end.
  if (parent == target) return os_error();
  if (auto made = create_private_dirs(parent); !made) return made;
  // Another process may have made it in the meantime: that is no error.
  if (::mkdir(target.c_str(), 0700) == 0 || is_directory()) return {};
  return os_error();
}

IoResult<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  posix::UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) return os_error();
  std::vector<std::uint8_t> content;
  struct stat info {};
  // The size is only a hint to avoid reallocations. The loop below reads to end of file, since the
  // file may change meanwhile and /proc files report size 0.
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    content.reserve(static_cast<std::size_t>(info.st_size));
  }
  std::uint8_t chunk[16384];
  for (;;) {
    const ssize_t got = retry_eintr([&] { return ::read(fd.get(), chunk, sizeof chunk); });
    if (got < 0) return os_error();
    if (got == 0) return content;
    content.insert(content.end(), chunk, chunk + got);
  }
}

IoResult<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return os_error();
  return {};
}

IoResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The kernel checks and renames in one step, so a target created by someone else at the last
  // moment is not overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return os_error();
  // File systems without the flag: a hard link cannot replace either.
  if (::link(from.c_str(), to.c_str()) != 0) return os_error();
  // Between link and unlink both names exist, and they stay if the unlink fails. Hard links to
  // directories are refused, so this fallback serves only other entries.
  if (::unlink(from.c_str()) != 0) return os_error();
  return {};
}

IoResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& path) {
  posix::UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd.valid()) return os_error();
  // If fdopendir fails, fd still owns the descriptor. Once it succeeds, closedir closes it, so fd
  // must let go or it would be closed twice.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd.get()), &::closedir);
  if (!dir) return os_error();
  const int dir_fd = fd.release();  // now owned by the DIR stream

  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return os_error();
      return entries;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat info {};
    // Looks the name up relative to the open folder, so renaming that folder during the listing
    // does no harm. Links are reported as links.
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while we were listing
      return os_error();
    }
    entries.push_back(DirEntry{std::string(name), kind_of_mode(info.st_mode), static_cast<std::int64_t>(info.st_mtim.tv_sec)});
  }
}

IoResult<std::filesystem::path> canonicalize(const std::filesystem::path& path) {
  // With a null buffer realpath allocates the result with malloc, hence std::free. The path must
  // exist, as its symlinks are resolved too.
  const std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return os_error();
  return std::filesystem::path(resolved.get());
}

}  // namespace platform
