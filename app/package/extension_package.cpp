// The extension package store: the folder checks that never follow a link,
// the manifest check that ties a package to the managed extension id, the
// version read, the recovery of `previous` and the switch with backup and
// restore. Renames never replace what is at the target (a plain rename would
// silently replace an empty `current`), and `previous` is removed only once
// it is known to be a package of ours.
#include "package/extension_package.hpp"

#include <algorithm>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "cloud/cloud_log.hpp"
#include "desktop_core/try.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/file.hpp"
#include "shopdesk/build_settings.hpp"

namespace zarn::app {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t max_version_parts = 4;
constexpr std::uint64_t max_version_part = 2'147'483'647;
constexpr std::string_view manifest_file_name = "manifest.json";

using cloud::fail;

fs::path previous_package_folder(const fs::path& package_folder) { return package_folder / previous_folder_name; }
}  // namespace

// Makes a new mutex on each call, shared by copies of the returned value. Two separate calls for
// one data folder would not exclude each other, so the result has to be made once and passed
// around.
ExtensionPackage extension_package_paths(const fs::path& data_folder) {
  return ExtensionPackage{.package_folder = data_folder / package_folder_name,
                          .profiles_folder = data_folder / "browser-profiles",
                          .lock = std::make_shared<std::mutex>()};
}

fs::path current_package_folder(const fs::path& package_folder) { return package_folder / current_folder_name; }

// The guard holds the mutex, so the caller must keep the result alive for as long as it works on
// the package folder.
PackageResult<std::unique_lock<std::mutex>> lock_extension_package(const ExtensionPackage& package) {
  std::unique_lock lock(*package.lock, std::try_to_lock);
  if (!lock.owns_lock()) return fail(package_busy_text);
  return lock;
}

PackageResult<bool> inspect_package_folder(const fs::path& path) {
  auto kind = platform::entry_kind(path);
  if (!kind) {
    // NotADirectory means that a parent in the path is a plain file, so nothing can exist at this
    // path; it counts as missing.
    if (kind.error().kind == platform::IoKind::NotADirectory) return false;
    return fail(package_folder_unreadable_text);
  }
  switch (*kind) {
    case platform::EntryKind::Missing: return false;
    case platform::EntryKind::Symlink: return fail(package_reparse_point_text);
    case platform::EntryKind::Directory: {
      // A mount is refused like a link: clearing the folder would empty it.
      auto mount = platform::is_mount_root(path);
      if (!mount) return fail(package_folder_unreadable_text);
      if (*mount) return fail(package_reparse_point_text);
      return true;
    }
    default: return fail(package_folder_not_folder_text);
  }
}

namespace {

// remove_all steps into a mount anywhere below and empties it, so one
// stops the cleanup before anything is removed.
PackageResult<void> refuse_mounts_below(const fs::path& folder) {
  std::error_code error;
  // directory_options::none keeps the walk from entering linked folders and makes an unreadable
  // folder an error instead of a skipped one.
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const auto status = it->symlink_status(error);
    if (error) break;
    if (status.type() != fs::file_type::directory) continue;
    auto mount = platform::is_mount_root(it->path());
    if (!mount) return fail(package_folder_unreadable_text);
    if (*mount) return fail(package_reparse_point_text);
  }
  // Catches a failure of the constructor, of an increment and of a status read; without it a walk
  // cut short would count as complete.
  if (error) return fail(package_folder_unreadable_text);
  return {};
}

}  // namespace

// Takes the first 16 of the 32 SHA-256 bytes and writes each half byte as a letter from a to p,
// high half first: 0x3f becomes "dp". The result has 32 letters.
std::string extension_id_of_key(std::span<const std::uint8_t> key) {
  const auto digest = platform::sha256(key);
  std::string id;
  id.reserve(32);
  for (std::size_t i = 0; i < 16; ++i) {
    id.push_back(static_cast<char>('a' + (digest[i] >> 4)));
    id.push_back(static_cast<char>('a' + (digest[i] & 0x0f)));
  }
  return id;
}

// Accepts one to four decimal parts, each at most 2,147,483,647, without leading zeros and with at
// least one part above zero. "1.0.12" passes; "1.", "01.2", "1.2.3.4.5" and "0.0" fail.
PackageResult<void> valid_extension_version(std::string_view version) {
  std::size_t parts = 0;
  bool any_nonzero = false;
  std::string_view rest = version;
  for (;;) {
    const auto dot = rest.find('.');
    const auto part = rest.substr(0, dot);
    if (++parts > max_version_parts || part.empty() || (part.size() > 1 && part.front() == '0') ||
        !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; }))
      return fail(manifest_version_invalid_text);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars reports a number beyond 64 bits as an error, so a long run of digits cannot wrap
    // round to a small value.
    if (error != std::errc{} || end != part.data() + part.size() || value > max_version_part)
      return fail(manifest_version_invalid_text);
    any_nonzero = any_nonzero || value != 0;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  if (!any_nonzero) return fail(manifest_version_invalid_text);
  return {};
}

PackageResult<model::Manifest> check_extension_manifest(const fs::path& folder) {
  auto file = platform::File::open(folder / manifest_file_name, {.read = true});
  if (!file) return fail(manifest_missing_text);
  // One byte more than the limit: a manifest of exactly 1,048,576 bytes leaves the last byte
  // unfilled and passes, a longer one fills the buffer and is refused without reading the rest.
  std::vector<std::uint8_t> bytes(manifest_size_limit + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    auto got = file->read_at(filled, std::span(bytes).subspan(filled));
    if (!got) return fail(manifest_unreadable_text);
    if (*got == 0) break;
    filled += *got;
  }
  if (filled > manifest_size_limit) return fail(manifest_too_large_text);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), filled);
  auto manifest = model::read_manifest(text);
  if (!manifest) return fail(manifest_incomplete_text);
  const auto key = platform::base64_decode_canonical(manifest->key);
  if (!key) return fail(manifest_key_invalid_text);
  // The id is computed from the key in the manifest and compared with the id fixed in the build,
  // so a package with another key is refused whatever else it claims.
  if (extension_id_of_key(*key) != shopdesk::build::official_extension_id) return fail(manifest_other_extension_text);
  ZARN_TRY_VOID(valid_extension_version(manifest->version));
  return std::move(*manifest);
}

// The directory is set even when nothing is installed; an empty version then means there is no
// "current". A "current" whose manifest fails the check gives an error, not an empty version.
PackageResult<ExtensionPackageInfo> current_package_version(const fs::path& package_folder) {
  ExtensionPackageInfo info{.directory = current_package_folder(package_folder), .version = std::nullopt};
  ZARN_TRY(folder_exists, inspect_package_folder(package_folder));
  if (!folder_exists) return info;
  ZARN_TRY(current_exists, inspect_package_folder(info.directory));
  if (!current_exists) return info;
  ZARN_TRY(manifest, check_extension_manifest(info.directory));
  info.version = std::move(manifest.version);
  return info;
}

// A switch cut off between its two renames leaves "previous" without "current"; this moves it
// back. With a "current" in place it does nothing, and "previous" must pass the manifest check
// before it is moved.
PackageResult<void> recover_extension_package(const fs::path& package_folder) {
  ZARN_TRY(folder_exists, inspect_package_folder(package_folder));
  if (!folder_exists) return {};
  const auto current = current_package_folder(package_folder);
  ZARN_TRY(current_exists, inspect_package_folder(current));
  if (current_exists) return {};
  const auto previous = previous_package_folder(package_folder);
  ZARN_TRY(previous_exists, inspect_package_folder(previous));
  if (!previous_exists) return {};
  ZARN_TRY_VOID(check_extension_manifest(previous));
  if (!rename_with_retry(previous, current)) return fail(package_recover_failed_text);
  return {};
}

// With "current" 1.2, "previous" 1.1 and staging 1.3, this removes 1.1, renames 1.2 to "previous",
// then staging to "current". The backup slot has to be empty first, because the renames refuse an
// existing target.
PackageResult<ExtensionPackageInfo> switch_extension_package(const fs::path& package_folder, const fs::path& staging,
                                                             const model::Manifest& manifest) {
  ZARN_TRY(before, current_package_version(package_folder));
  const bool had_current = before.version.has_value();
  const auto current = before.directory;
  const auto previous = previous_package_folder(package_folder);
  ZARN_TRY(previous_exists, inspect_package_folder(previous));
  if (previous_exists) {
    ZARN_TRY_VOID(check_extension_manifest(previous));
    ZARN_TRY_VOID(refuse_mounts_below(previous));
    // remove_all removes links themselves, never what they point to.
    std::error_code error;
    fs::remove_all(previous, error);
    if (error) return fail(previous_cleanup_failed_text);
  }
  // Once this rename is done there is no "current" until staging is moved in;
  // recover_extension_package repairs a stop in between.
  if (had_current && !rename_with_retry(current, previous)) return fail(current_backup_failed_text);
  auto promoted = rename_with_retry(staging, current);
  if (promoted) return ExtensionPackageInfo{.directory = current, .version = manifest.version};

  const auto code = promoted.error().os_code;
  cloud::cloud_log(task_target, LogLevel::Warn,
                   fmt::format("event=extension_package_switch_failed os_error={}",
                               code != 0 ? fmt::format("Some({})", code) : std::string("None")));
  // If the old package can't be moved back it stays in "previous", and the error text says so.
  if (had_current && !rename_with_retry(previous, current)) return fail(switch_restore_failed_text);
  return fail(switch_failed_text);
}

// Recovery has to come first: with only a "previous" left, switch_extension_package alone would
// delete it as an old backup before the new package is in place.
PackageResult<ExtensionPackageInfo> switch_package_for_login(const fs::path& package_folder, const fs::path& staging,
                                                             const model::Manifest& manifest) {
  ZARN_TRY_VOID(recover_extension_package(package_folder));
  return switch_extension_package(package_folder, staging, manifest);
}

// Tries at least once. Blocked kinds are tried again every 50 ms until a second has passed;
// another error, such as an existing target, is returned at once.
platform::IoResult<void> rename_with_retry(const fs::path& from, const fs::path& to) {
  const auto deadline = std::chrono::steady_clock::now() + rename_retry_window;
  for (;;) {
    auto renamed = platform::rename_no_replace(from, to);
    if (renamed) return renamed;
    const auto kind = renamed.error().kind;
    const bool blocked = kind == platform::IoKind::PermissionDenied || kind == platform::IoKind::ResourceBusy ||
                         kind == platform::IoKind::ExecutableFileBusy;
    if (!blocked || std::chrono::steady_clock::now() >= deadline) return renamed;
    std::this_thread::sleep_for(rename_retry_pause);
  }
}

PackageResult<desktop_core::json::Ordered> serialize_extension_package_info(const ExtensionPackageInfo& info) {
  desktop_core::json::Ordered out = desktop_core::json::Ordered::object();
  // The trial dump makes a path that is not valid UTF-8 fail here, where it becomes an error text,
  // and not later when the reply is written.
  try {
    out["directory"] = info.directory.string();
    out["version"] = info.version ? desktop_core::json::Ordered(*info.version) : desktop_core::json::Ordered(nullptr);
    (void)out.dump();
  } catch (const desktop_core::json::Ordered::exception&) {
    return fail("path contains invalid UTF-8 characters");
  }
  return out;
}

}  // namespace zarn::app
