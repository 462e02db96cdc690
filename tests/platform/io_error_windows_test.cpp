/*
 * Runs Win32 error codes through IoError and checks kind, code and message. A table covers
 * from_os, including codes that share a kind and codes that end up as Uncategorized; a second test
 * plants a value with SetLastError and expects last_os_error to pick it up.
 */
#include <string_view>

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/io_error.hpp"

namespace {

using platform::IoError;
using platform::io_kind_name;

TEST(IoErrorWindows, MapsSystemErrorsToKinds) {
  const struct {
    DWORD code;
    std::string_view kind;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, "NotFound"},      {ERROR_PATH_NOT_FOUND, "NotFound"},
      {ERROR_ACCESS_DENIED, "PermissionDenied"}, {ERROR_ALREADY_EXISTS, "AlreadyExists"},
      {ERROR_FILE_EXISTS, "AlreadyExists"},    {ERROR_BROKEN_PIPE, "BrokenPipe"},
      {ERROR_NO_DATA, "BrokenPipe"},           {ERROR_INVALID_PARAMETER, "InvalidInput"},
      {ERROR_DIR_NOT_EMPTY, "DirectoryNotEmpty"}, {ERROR_DISK_FULL, "StorageFull"},
      {ERROR_INVALID_NAME, "InvalidFilename"}, {ERROR_SHARING_VIOLATION, "Uncategorized"},
      {ERROR_LOCK_VIOLATION, "Uncategorized"}, {987654, "Uncategorized"},
  };
  for (const auto& c : cases) {
    // DWORD is unsigned, so the code is cast to int here and again for the os_code comparison.
    const IoError error = IoError::from_os(static_cast<int>(c.code));
    EXPECT_EQ(io_kind_name(error.kind), c.kind) << "error " << c.code;
    EXPECT_EQ(error.os_code, static_cast<int>(c.code));
    EXPECT_FALSE(error.message.empty()) << "error " << c.code;
    // System texts end in a line break; the diagnostic line must not.
    EXPECT_EQ(error.message.find_first_of("\r\n"), std::string::npos) << error.message;
  }
}

TEST(IoErrorWindows, LastOsErrorReadsGetLastError) {
  ::SetLastError(ERROR_FILE_NOT_FOUND);
  const IoError error = IoError::last_os_error();
  EXPECT_EQ(io_kind_name(error.kind), "NotFound");
  // Only the start is compared, because the rest is the system's own wording.
  EXPECT_TRUE(error.debug().starts_with("Os { code: 2, kind: NotFound, message: \"")) << error.debug();
}

}  // namespace
