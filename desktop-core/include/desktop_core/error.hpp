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
  // The conversions from the errors of the layers below, all of them: a
  // plain variant, a SQLite failure (Database) and a file-system failure
  // (Filesystem). ZARN_TRY relies on them, so no call site translates.
  DesktopError(ErrorCode code) noexcept : code_(code) {}  // NOLINT: converting by design
  DesktopError(SqliteError error) : code_(ErrorCode::Database), inner_(std::move(error)) {}  // NOLINT
  DesktopError(platform::IoError error) : code_(ErrorCode::Filesystem), inner_(std::move(error)) {}  // NOLINT
  static DesktopError database(SqliteError error) { return DesktopError(std::move(error)); }
  static DesktopError filesystem(platform::IoError error) { return DesktopError(std::move(error)); }

  ErrorCode code() const noexcept { return code_; }
  // The fixed user-facing text of the variant.
  std::string_view message() const noexcept;
  // Variant name, with the inner error for Database and Filesystem.
  std::string debug() const;

  const SqliteError* sqlite_error() const noexcept { return std::get_if<SqliteError>(&inner_); }
  const platform::IoError* io_error() const noexcept { return std::get_if<platform::IoError>(&inner_); }

  friend bool operator==(const DesktopError& a, ErrorCode b) noexcept { return a.code_ == b; }

 private:
  ErrorCode code_;
  std::variant<std::monostate, SqliteError, platform::IoError> inner_;
};

std::string_view error_message(ErrorCode code) noexcept;
// The variant's fixed text, owned: the error of the desktop program's layers,
// whose errors are the texts the user reads.
inline std::string message_text(const DesktopError& error) { return std::string(error.message()); }
std::string_view error_name(ErrorCode code) noexcept;

template <class T>
using Result = std::expected<T, DesktopError>;

}  // namespace desktop_core
