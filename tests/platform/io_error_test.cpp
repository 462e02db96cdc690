/*
 * Pins down how platform errors are named, classified and printed. One test walks the kind enum
 * for unique, non-empty names; the next feeds errno values through from_os and expects a kind, the
 * same code back and some message; another takes the code from errno itself. The last compares
 * debug() output character for character for both the Os and the Custom form.
 */
#include <cerrno>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/io_error.hpp"

namespace {

using platform::IoError;
using platform::IoKind;
using platform::io_kind_name;

TEST(IoKindName, NamesAreTheEnumSpellingsAndDistinct) {
  // The names land in diagnostic lines that other tools read.
  const struct {
    IoKind kind;
    std::string_view name;
  } cases[] = {
      {IoKind::NotFound, "NotFound"},         {IoKind::InvalidData, "InvalidData"},
      {IoKind::UnexpectedEof, "UnexpectedEof"}, {IoKind::FilesystemLoop, "FilesystemLoop"},
      {IoKind::Other, "Other"},               {IoKind::Uncategorized, "Uncategorized"},
  };
  for (const auto& c : cases) EXPECT_EQ(io_kind_name(c.kind), c.name);

  std::set<std::string_view> seen;
  // Walks the enum by number, so it counts on values running from 0 without gaps and on
  // Uncategorized being the last; a kind placed after it would escape the check.
  for (int i = 0; i <= static_cast<int>(IoKind::Uncategorized); ++i) {
    const auto name = io_kind_name(static_cast<IoKind>(i));
    EXPECT_FALSE(name.empty()) << "kind #" << i;
    EXPECT_TRUE(seen.insert(name).second) << name << " used twice";
  }
}

TEST(IoErrorFromOs, MapsErrnoToKind) {
  const struct {
    int code;
    std::string_view kind;
  } cases[] = {
      {ENOENT, "NotFound"},          {EACCES, "PermissionDenied"},  {EPERM, "PermissionDenied"},
      {EPIPE, "BrokenPipe"},         {EEXIST, "AlreadyExists"},     {ENOTDIR, "NotADirectory"},
      {EISDIR, "IsADirectory"},      {ELOOP, "FilesystemLoop"},     {ENAMETOOLONG, "InvalidFilename"},
      {ENOSPC, "StorageFull"},       {EINTR, "Interrupted"},        {EAGAIN, "WouldBlock"},
      {EIO, "InputOutputError"},     {EMFILE, "TooManyOpenFiles"},  {EINVAL, "InvalidInput"},
      {ENOTEMPTY, "DirectoryNotEmpty"}, {EROFS, "ReadOnlyFilesystem"}, {EXDEV, "CrossesDevices"},
      {EDOM, "Uncategorized"},       {12345, "Uncategorized"},
  };
  // EDOM and 12345 both have to come out as Uncategorized, yet keep their own number in os_code.
  for (const auto& c : cases) {
    const IoError error = IoError::from_os(c.code);
    EXPECT_EQ(io_kind_name(error.kind), c.kind) << "errno " << c.code;
    EXPECT_EQ(error.os_code, c.code);
    EXPECT_FALSE(error.message.empty()) << "errno " << c.code;
  }
}

TEST(IoErrorFromOs, LastOsErrorReadsErrno) {
  // Set directly before the call, since a library call in between may overwrite errno.
  errno = EPIPE;
  const IoError error = IoError::last_os_error();
  EXPECT_EQ(error.kind, IoKind::BrokenPipe);
  EXPECT_EQ(error.os_code, EPIPE);
}

TEST(IoErrorDebug, RendersOsAndCustomForms) {
  const struct {
    IoError error;
    std::string_view expected;
  } cases[] = {
      {IoError::from_os(ENOENT), R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
      {IoError::custom(IoKind::InvalidData, "invalid native message size"),
       R"(Custom { kind: InvalidData, error: "invalid native message size" })"},
      {IoError::custom(IoKind::UnexpectedEof, ""), R"(Custom { kind: UnexpectedEof, error: "" })"},
      // The rendering stays on one line and cannot be closed early by the text.
      {IoError::custom(IoKind::Other, "say \"hi\"\\\n\t\x01"),
       R"(Custom { kind: Other, error: "say \"hi\"\\\n\t\u0001" })"},
      {IoError::custom(IoKind::Other, "数据"), "Custom { kind: Other, error: \"数据\" }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug(), c.expected);
}

}  // namespace
