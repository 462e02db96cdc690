// Files and folders. Every handle is closed on exec (never inherited by a
// program we start), and files we create are private to the user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/io_error.hpp"

namespace platform {

struct OpenOptions {
  bool read = false;
  bool write = false;
  bool append = false;
  bool create = false;     // create when missing (mode 0600 / private)
  bool create_new = false; // create, failing with AlreadyExists when the name exists
  bool truncate = false;
  bool no_follow = false;  // refuse a symbolic link as the last component
  bool regular_only = false;  // fail unless the opened object is a regular file
};

class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();

  static IoResult<File> open(const std::filesystem::path& path, const OpenOptions& options);

  bool is_open() const noexcept;
  void close() noexcept;

  IoResult<std::uint64_t> size() const;
  IoResult<void> write_all(std::span<const std::uint8_t> data);
  IoResult<void> write_all(std::string_view text);
  // Reads up to buffer.size() bytes at the offset; returns the count read.
  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
  IoResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> data);
  IoResult<void> truncate(std::uint64_t length);
  IoResult<void> sync();

  // Whole-file exclusive locks owned by this handle: another handle, in this
  // process or another, conflicts. Released on unlock, close or process death.
  // try_lock: true when taken, false when another handle holds it.
  IoResult<bool> try_lock();
  IoResult<void> lock();  // waits
  IoResult<void> unlock();
  // Whether another handle holds a conflicting lock, without taking it.
  IoResult<bool> locked_by_other() const;

  // The OS handle, for platform code only.
  std::intptr_t native() const noexcept { return handle_; }

 private:
  explicit File(std::intptr_t handle) noexcept : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

enum class EntryKind { Missing, Regular, Directory, Symlink, Other };

// The kind of the path itself (links are not followed).
IoResult<EntryKind> entry_kind(const std::filesystem::path& path);

// Whether the folder is the root of a mount (a bind mount of the same file
// system included). Windows mount points are reparse points, which
// `entry_kind` already reports as links; there this is always false.
IoResult<bool> is_mount_root(const std::filesystem::path& path);

// Creates the folder and its missing ancestors, private to the user. An
// existing folder is no error.
IoResult<void> create_private_dirs(const std::filesystem::path& path);

IoResult<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);
IoResult<void> remove_file(const std::filesystem::path& path);
// Renames within one file system, never replacing: an existing `to` fails
// with AlreadyExists and both files stay as they were.
IoResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

struct DirEntry {
  std::string name;           // raw bytes of the name
  EntryKind kind;             // of the entry itself (not followed)
  std::int64_t mtime_seconds; // modification time, Unix seconds
};
// Entries of a folder, "." and ".." left out, in no particular order.
IoResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& path);

// Absolute path with every link and "."/".." resolved; the path must exist.
IoResult<std::filesystem::path> canonicalize(const std::filesystem::path& path);

}  // namespace platform
