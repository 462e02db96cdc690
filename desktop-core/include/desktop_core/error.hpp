// The one error type of the shared library. Its display text is what users
// see (command errors in the desktop program, `error` fields of the host's
// replies); the inner SQLite or I/O error only shows in the debug form.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "platform/io_error.hpp"

namespace desktop_core {

enum class ErrorCode {
  Database,
  Filesystem,
  NoDataDirectory,
  UnknownApplication,
  InvalidSubject,
  StaleClaim,
  Clock,
  DesktopAlreadyRunning,
  DesktopNotRunning,
  InvalidSalesDate,
  SalesShopOffline,
  PluginQueryOffline,
  PluginQueryAmbiguous,
  PluginQueryStale,
  ComplianceCredential,
};

struct SqliteError {
  int code = 0;  // extended result code
  std::string message;
};

class DesktopError {
 public:
  DesktopError(ErrorCode code) noexcept : code_(code) {}  // NOLINT: plain variants convert
  static DesktopError database(SqliteError error) { return DesktopError(ErrorCode::Database, std::move(error)); }
  static DesktopError filesystem(platform::IoError error) {
    return DesktopError(ErrorCode::Filesystem, std::move(error));
  }

  ErrorCode code() const noexcept { return code_; }
  // The fixed user-facing text of the variant.
  std::string_view message() const noexcept;
  // Variant name, with the inner error for Database and Filesystem.
  std::string debug() const;

  const SqliteError* sqlite_error() const noexcept { return std::get_if<SqliteError>(&inner_); }
  const platform::IoError* io_error() const noexcept { return std::get_if<platform::IoError>(&inner_); }

  friend bool operator==(const DesktopError& a, ErrorCode b) noexcept { return a.code_ == b; }

 private:
  DesktopError(ErrorCode code, std::variant<std::monostate, SqliteError, platform::IoError> inner)
      : code_(code), inner_(std::move(inner)) {}
  ErrorCode code_;
  std::variant<std::monostate, SqliteError, platform::IoError> inner_;
};

std::string_view error_message(ErrorCode code) noexcept;
std::string_view error_name(ErrorCode code) noexcept;

template <class T>
using Result = std::expected<T, DesktopError>;

}  // namespace desktop_core
