// The diagnostics shortcuts of the page and the encrypted export of the
// recent diagnostic files into the user's Downloads folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "model/extension_records.hpp"
#include "platform/file.hpp"
#include "platform/io_error.hpp"
#include "shell/plugins/plugins.hpp"
#include "shell/shell.hpp"

namespace zarn::app {

// Each exported file contributes at most its first 2 MiB.
inline constexpr std::uint64_t diagnostics_entry_limit = 2'097'152;
inline constexpr std::string_view diagnostics_archive_prefix = "Valtmoren加密诊断日志-";
inline constexpr std::string_view diagnostics_temp_prefix = ".tmp";

inline constexpr std::string_view shortcut_refused_text = "请将鼠标移回客户端窗口后重试。";
inline constexpr std::string_view no_downloads_text = "无法定位 Windows 下载目录。";
inline constexpr std::string_view temp_file_failed_text = "无法在下载目录创建诊断日志文件。";
inline constexpr std::string_view nothing_to_export_text = "暂无可导出的诊断日志。";
inline constexpr std::string_view compress_failed_text = "无法压缩诊断日志，请稍后重试。";
inline constexpr std::string_view save_failed_text = "无法保存诊断日志压缩包。";

// Whether the diagnostics shortcuts may act in the window of `label`: only
// `main`, while it has the focus and the pointer is inside its client area.
// An error when the window is gone. Runs the window queries on the main
// thread.
asio::awaitable<shell::Result<bool, std::string>> diagnostic_shortcut_allowed(shell::App& app, std::string label);

// Writes the diagnostic files of `logs` recent at `unix_seconds` (those of
// the last seven days, UTC+8) as encrypted entries into `out`; the number of
// entries, or the error (kind NotFound when `logs` is missing).
platform::IoResult<std::size_t> write_diagnostics_zip(const std::filesystem::path& logs, platform::File& out,
                                                      std::string password, std::int64_t unix_seconds);

// The whole export into `downloads` of the files recent now: a new archive
// and the reveal through `opener`, or one of the texts above. Blocking.
shell::Result<model::DiagnosticsExport, std::string> export_diagnostics_archive(const std::filesystem::path& logs,
                                                                               const std::filesystem::path& downloads,
                                                                               shell::Opener& opener);
// The same with the files recent at `unix_seconds`: the clock is read by the
// caller, so that which days go in does not hang on when the export runs.
shell::Result<model::DiagnosticsExport, std::string> export_diagnostics_archive_at(
    const std::filesystem::path& logs, const std::filesystem::path& downloads, shell::Opener& opener,
    std::int64_t unix_seconds);

}  // namespace zarn::app
