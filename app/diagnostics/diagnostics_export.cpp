// The diagnostics export. The archive is written into a temporary file of
// its own in the Downloads folder and only then moved to its final name,
// never over an existing file, so the folder holds either one finished
// archive or nothing; every failure path deletes the temporary file. The
// password is made here, handed to the archive and to the answer, and kept
// nowhere else.
#include "diagnostics/diagnostics_export.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "desktop_core/diagnostic_file.hpp"
#include "desktop_core/text.hpp"
#include "desktop_core/try.hpp"
#include "desktop_core/uuid.hpp"
#include "platform/random.hpp"
#include "platform/zip_writer.hpp"
#include "shell/runtime.hpp"
#include "app_context.hpp"

namespace zarn::app {

namespace {

using std::filesystem::path;

constexpr std::size_t temp_name_letters = 6;
// A name already taken is drawn again; this many draws all colliding means
// something else is wrong.
constexpr int temp_name_attempts = 16;

std::string random_letters(std::size_t count) {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<std::uint8_t, 16> bytes{};
  platform::random_bytes(bytes);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(alphabet[bytes[i] % alphabet.size()]);
  return out;
}

std::string password_of(std::string uuid) {
  std::erase(uuid, '-');
  return uuid;
}

struct TempFile {
  platform::File file;
  path name;
};

std::optional<TempFile> create_temp_file(const path& folder) {
  for (int attempt = 0; attempt < temp_name_attempts; ++attempt) {
    path name = folder / (std::string(diagnostics_temp_prefix) + random_letters(temp_name_letters));
    auto file = platform::File::open(name, {.read = true, .write = true, .create_new = true, .no_follow = true});
    if (file) return TempFile{std::move(*file), std::move(name)};
    if (file.error().kind != platform::IoKind::AlreadyExists) return std::nullopt;
  }
  return std::nullopt;
}

// The archive's text for what the writing gave; none when it may be kept.
std::optional<std::string_view> zip_failure(const platform::IoResult<std::size_t>& written) {
  if (!written) return written.error().kind == platform::IoKind::NotFound ? nothing_to_export_text : compress_failed_text;
  if (*written == 0) return nothing_to_export_text;
  return std::nullopt;
}

}  // namespace

asio::awaitable<shell::Result<bool, std::string>> diagnostic_shortcut_allowed(shell::App& app, std::string label) {
  if (label != ui_config::main_window_label) co_return false;
  shell::Result<bool, std::string> answer = false;
  // Named before the co_await: this compiler destroys a capturing temporary
  // of a co_await expression twice.
  std::function<void()> query = [&app, &answer] {
    auto& backend = app.backend();
    if (!backend.find_window(ui_config::main_window_label)) {
      answer = std::unexpected(std::string("window main not found"));
      return;
    }
    answer = backend.is_focused(ui_config::main_window_label) && backend.pointer_inside(ui_config::main_window_label);
  };
  co_await app.runtime().on_main(std::move(query));
  co_return answer;
}

platform::IoResult<std::size_t> write_diagnostics_zip(const path& logs, platform::File& out, std::string password,
                                                      std::int64_t unix_seconds) {
  ZARN_TRY(files, desktop_core::list_recent_diagnostic_files_at(logs, unix_seconds));
  ZARN_TRY(writer, platform::zip::EncryptedZipWriter::start(out, std::move(password)));
  std::size_t count = 0;
  for (const auto& file_path : files) {
    const std::string name = file_path.filename().string();
    if (name.empty() || !desktop_core::text::is_utf8(name)) continue;
    // Shared with the writers of both programs, which keep appending; a
    // link put in the file's place since the listing is refused.
    auto file = platform::File::open(file_path, {.read = true, .no_follow = true, .regular_only = true});
    if (!file) {
      if (file.error().kind == platform::IoKind::NotFound) continue;  // pruned since the listing
      return std::unexpected(std::move(file).error());
    }
    ZARN_TRY_VOID(writer.add(name, std::move(*file), diagnostics_entry_limit));
    ++count;
  }
  ZARN_TRY_VOID(writer.finish());
  return count;
}

shell::Result<model::DiagnosticsExport, std::string> export_diagnostics_archive(const path& logs,
                                                                               const path& downloads,
                                                                               shell::Opener& opener) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return export_diagnostics_archive_at(logs, downloads, opener, now.time_since_epoch().count());
}

shell::Result<model::DiagnosticsExport, std::string> export_diagnostics_archive_at(const path& logs,
                                                                                  const path& downloads,
                                                                                  shell::Opener& opener,
                                                                                  std::int64_t unix_seconds) {
  const path target =
      downloads / (std::string(diagnostics_archive_prefix) + desktop_core::new_uuid_v4_text() + ".zip");
  std::string password = password_of(desktop_core::new_uuid_v4_text());

  auto temp = create_temp_file(downloads);
  if (!temp) return std::unexpected(std::string(temp_file_failed_text));
  const auto discard = [&temp](std::string_view text) {
    temp->file.close();
    (void)platform::remove_file(temp->name);
    return std::unexpected(std::string(text));
  };

  if (auto failure = zip_failure(write_diagnostics_zip(logs, temp->file, password, unix_seconds))) {
    return discard(*failure);
  }
  if (!platform::rename_no_replace(temp->name, target)) return discard(save_failed_text);
  temp->file.close();

  auto revealed = opener.reveal(target);
  return model::DiagnosticsExport{
      .path = target, .revealed = revealed.has_value() && *revealed, .password = std::move(password)};
}

}  // namespace zarn::app
