// The managed copy of the maker's browser extension: an unpacked folder
// `current` (with the fall-back `previous`) inside temu-extension-package in
// the data folder, which the managed Chrome and Edge profiles load. Here are
// the store (checks, version, recovery, the switch) and the import of a new
// package from the download host. Every operation answers a value or one
// error text for the web UI.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "cloud/cloud.hpp"
#include "desktop_core/json.hpp"
#include "model/extension_records.hpp"
#include "platform/io_error.hpp"
#include "platform/process.hpp"
#include "shell/runtime.hpp"
#include "states.hpp"

namespace zarn::app {

template <class T>
using PackageResult = std::expected<T, std::string>;

inline constexpr std::string_view package_management_only_text = "插件包管理仅用于 UAT 联调。";
inline constexpr std::string_view package_busy_text = "正在处理插件包，请稍后重试。";
inline constexpr std::string_view package_folder_unreadable_text = "无法核对本机插件包目录。";
inline constexpr std::string_view package_reparse_point_text = "插件目录含有重解析点，无法安全更新。";
inline constexpr std::string_view package_folder_not_folder_text = "插件目录格式异常。";
inline constexpr std::string_view manifest_missing_text = "插件 ZIP 缺少 manifest.json。";
inline constexpr std::string_view manifest_unreadable_text = "无法读取插件清单。";
inline constexpr std::string_view manifest_too_large_text = "插件清单超过大小限制。";
inline constexpr std::string_view manifest_incomplete_text = "插件清单不完整，需包含版本和固定扩展标识。";
inline constexpr std::string_view manifest_key_invalid_text = "插件清单中的公钥格式无效。";
inline constexpr std::string_view manifest_other_extension_text = "该压缩包与当前支持的Valtmoren TEMU 全托插件不匹配。";
inline constexpr std::string_view manifest_version_invalid_text = "插件清单的版本号无效。";
inline constexpr std::string_view package_recover_failed_text = "无法恢复原插件目录。";
inline constexpr std::string_view previous_cleanup_failed_text = "无法整理旧插件备份。";
inline constexpr std::string_view current_backup_failed_text = "无法备份当前插件，请确认浏览器已关闭。";
// Given when the new folder could not be moved in but the old "current", if there was one, is back
// in place; switch_restore_failed_text is for the case where the old one stayed in "previous".
inline constexpr std::string_view switch_failed_text = "无法启用新插件目录，请重试。";
inline constexpr std::string_view switch_restore_failed_text =
    "更新中断，原插件仍保留在备份目录。请关闭浏览器后重新打开插件包管理。";

// These three names are the layout on disk: with another name, a package that is already installed
// would no longer be found.
inline constexpr std::string_view package_folder_name = "temu-extension-package";
inline constexpr std::string_view current_folder_name = "current";
inline constexpr std::string_view previous_folder_name = "previous";
// 1 MiB; a manifest of exactly this size is still read.
inline constexpr std::size_t manifest_size_limit = 1'048'576;
// At a pause of 50 ms this allows about 20 further tries before a blocked rename is given up.
inline constexpr std::chrono::milliseconds rename_retry_window{1000};
inline constexpr std::chrono::milliseconds rename_retry_pause{50};

struct ExtensionPackageInfo {
  std::filesystem::path directory;     // `current`, whether or not it exists
  std::optional<std::string> version;  // none without a `current`
};

// Builds paths and the mutex; nothing is created on disk.
ExtensionPackage extension_package_paths(const std::filesystem::path& data_folder);
std::filesystem::path current_package_folder(const std::filesystem::path& package_folder);

// One try of the package lock; never waits.
PackageResult<std::unique_lock<std::mutex>> lock_extension_package(const ExtensionPackage& package);

// true: a plain folder; false: nothing there. Links are never followed.
PackageResult<bool> inspect_package_folder(const std::filesystem::path& path);
// Reads the manifest from disk and returns it once its size, its fields, the key, the extension id
// and the version have passed, in that order. The version in the returned record is therefore well
// formed.
PackageResult<model::Manifest> check_extension_manifest(const std::filesystem::path& folder);
PackageResult<void> valid_extension_version(std::string_view version);
// The id a Chromium-family browser gives the extension of this public key.
std::string extension_id_of_key(std::span<const std::uint8_t> key);

PackageResult<ExtensionPackageInfo> current_package_version(const std::filesystem::path& package_folder);
// Call this before asking for the version if a switch may have been interrupted:
// current_package_version doesn't look at "previous".
PackageResult<void> recover_extension_package(const std::filesystem::path& package_folder);
// Takes the manifest already read from staging and does not check staging again; it supplies just
// the version of the result. Staging must be on the same file system as the package folder, as it
// is moved by a rename.
PackageResult<ExtensionPackageInfo> switch_extension_package(const std::filesystem::path& package_folder,
                                                             const std::filesystem::path& staging,
                                                             const model::Manifest& manifest);
PackageResult<ExtensionPackageInfo> switch_package_for_login(const std::filesystem::path& package_folder,
                                                             const std::filesystem::path& staging,
                                                             const model::Manifest& manifest);
// Never replaces an existing `to`; a rename another program blocks is tried
// again for a second.
platform::IoResult<void> rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to);

PackageResult<desktop_core::json::Ordered> serialize_extension_package_info(const ExtensionPackageInfo& info);

// --- the import ---------------------------------------------------------

inline constexpr std::string_view plugin_version_unusable_text = "TEMU 全托插件版本无效，请稍后重试。";
inline constexpr std::string_view download_client_failed_text = "无法建立插件下载连接。";
inline constexpr std::string_view download_failed_text = "下载插件包失败，请稍后重试。";
// Also the answer to a redirect, since redirects are not followed and a 3xx status lies outside
// 200 to 299.
inline constexpr std::string_view download_status_text = "暂时无法下载推荐的测试插件包，请稍后重试。";
inline constexpr std::string_view download_too_large_text = "下载的插件包超过 128 MiB。";
inline constexpr std::string_view download_temp_failed_text = "无法创建插件下载临时文件。";
// Used once a response head has arrived: for a broken or timed-out body and for a failed write to
// the temporary file. Without a response, download_failed_text is used.
inline constexpr std::string_view download_incomplete_text = "插件包下载未完成，请重试。";
inline constexpr std::string_view package_folder_create_failed_text = "无法创建本机插件包目录。";
inline constexpr std::string_view staging_create_failed_text = "无法创建临时解压目录。";
inline constexpr std::string_view archive_open_failed_text = "无法打开插件 ZIP 文件。";
inline constexpr std::string_view archive_attributes_failed_text = "无法读取插件 ZIP 文件。";
inline constexpr std::string_view archive_too_large_text = "插件包超过 128 MiB。";
inline constexpr std::string_view archive_damaged_text = "无法读取插件 ZIP，文件可能已损坏。";
inline constexpr std::string_view archive_too_many_entries_text = "插件包文件数量超过限制。";
inline constexpr std::string_view entry_unreadable_text = "无法读取插件 ZIP 条目。";
inline constexpr std::string_view entry_symlink_text = "插件 ZIP 含有符号链接。";
inline constexpr std::string_view entry_name_undecodable_text = "插件 ZIP 含有无法读取的文件名。";
inline constexpr std::string_view entry_path_unsafe_text = "插件 ZIP 含有不安全的文件路径。";
inline constexpr std::string_view several_extension_folders_text = "插件 ZIP 包含多个扩展目录。";
inline constexpr std::string_view entry_outside_text = "插件 ZIP 含有扩展目录之外的文件。";
inline constexpr std::string_view entry_open_failed_text = "ZIP 文件损坏或带有口令。";
inline constexpr std::string_view entry_folder_failed_text = "无法创建插件目录。";
// Entry files are created new, so a repeated name in the archive ends here, as does a name that
// differs just in case on a file system that ignores case.
inline constexpr std::string_view entry_file_exists_text = "插件 ZIP 文件名重复或无法写入。";
inline constexpr std::string_view entry_copy_failed_text = "无法解压插件 ZIP。";
inline constexpr std::string_view unpacked_too_large_text = "插件解压后的大小超过 512 MiB。";
inline constexpr std::string_view downloaded_version_differs_text = "下载包中的插件版本与推荐版本不一致，已保留现有插件。";
inline constexpr std::string_view native_messaging_missing_text = "下载包缺少桌面连接权限，已保留现有插件。";
inline constexpr std::string_view profiles_folder_unreadable_text = "无法核对浏览器配置目录。";
inline constexpr std::string_view process_list_failed_text = "无法检测浏览器是否仍在运行。";
inline constexpr std::string_view managed_browser_running_text = "请先退出客户端管理的浏览器，再更新插件包。";
inline constexpr std::string_view dispatch_check_busy_text = "后台任务检查尚未结束，当前插件包已保留。请稍后重新导入。";
inline constexpr std::string_view task_state_unknown_text = "无法确认本机任务状态。";
inline constexpr std::string_view dispatch_work_open_text = "本机还有任务或回执，请在处理完成后更新插件。";

inline constexpr std::chrono::seconds download_connect_timeout{5};
// Covers the whole transfer, the connection included.
inline constexpr std::chrono::seconds download_total_timeout{90};
// 128 MiB, as the two size texts say; tested against the declared length, the bytes received and
// the size of the file before unpacking.
inline constexpr std::uint64_t download_size_limit = 134'217'728;
// Folder entries count towards this as well.
inline constexpr std::size_t archive_entry_limit = 20'000;
// 512 MiB for the archive as a whole, not for one file.
inline constexpr std::uint64_t unpacked_size_limit = 536'870'912;
// Bounds the wait for the dispatch lock in import_extension_package, which tries it every 100 ms;
// a setting of 0 would mean a single try.
inline constexpr std::chrono::milliseconds dispatch_lock_wait{15'000};
inline constexpr std::chrono::milliseconds dispatch_lock_step{100};

struct RecommendedPackage {
  std::string version;  // without a leading "v"
  std::string url;
};

// The downloaded archive; the file is deleted when this is dropped.
class TemporaryArchive {
 public:
  explicit TemporaryArchive(std::filesystem::path path) : path_(std::move(path)) {}
  // Emptying the source leaves one owner, so the file is deleted once.
  TemporaryArchive(TemporaryArchive&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TemporaryArchive& operator=(TemporaryArchive&&) = delete;
  TemporaryArchive(const TemporaryArchive&) = delete;
  ~TemporaryArchive();
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// A staging folder with its checked manifest; dropping it removes the
// folder unless the switch has moved it to `current`.
class UnpackedPackage {
 public:
  UnpackedPackage(std::filesystem::path staging, model::Manifest manifest)
      : staging_(std::move(staging)), manifest_(std::move(manifest)) {}
  // The folder is taken with std::exchange and not std::move, because a moved-from path isn't
  // guaranteed to be empty and the destructor goes by emptiness.
  UnpackedPackage(UnpackedPackage&& other) noexcept
      : staging_(std::exchange(other.staging_, {})), manifest_(std::move(other.manifest_)) {}
  UnpackedPackage& operator=(UnpackedPackage&&) = delete;
  UnpackedPackage(const UnpackedPackage&) = delete;
  ~UnpackedPackage();
  // The folder stays owned by this object; the import renames it through this path without calling
  // release().
  const std::filesystem::path& staging() const noexcept { return staging_; }
  const model::Manifest& manifest() const noexcept { return manifest_; }
  // Hands the folder over; this object no longer removes it.
  std::filesystem::path release() noexcept { return std::exchange(staging_, {}); }

 private:
  std::filesystem::path staging_;
  model::Manifest manifest_;
};

// Fails with package_management_only_text in builds without package management.
asio::awaitable<PackageResult<RecommendedPackage>> recommended_package_version(shell::Runtime& runtime,
                                                                               const cloud::Cloud& cloud);
// Blocks the calling thread for the whole transfer, up to 90 seconds.
PackageResult<TemporaryArchive> download_extension_package(const std::string& url);
// Leaves the unpacked copy in a new .tmp folder inside the package folder; "current" isn't
// touched.
PackageResult<UnpackedPackage> unpack_extension_zip(const std::filesystem::path& package_folder,
                                                    const std::filesystem::path& archive);
// The components of a safe entry name (raw bytes: UTF-8, else code page 437).
PackageResult<std::vector<std::string>> safe_entry_components(std::string_view raw_name);
// Gives the folder that holds the manifest: an empty string for the archive root, or the name of a
// single top folder.
PackageResult<std::string> find_manifest_entry(const std::vector<std::vector<std::string>>& names);
// The recommended version must match character for character, so "1.2" and "1.2.0" differ.
PackageResult<void> check_downloaded_manifest(const model::Manifest& manifest, std::string_view recommended);
// Only the user's own processes count: another account may run anything
// with any arguments, and must not hold up the user's update.
using ProcessTable = std::function<platform::IoResult<std::vector<platform::ProcessCommandLine>>()>;
// Success means that no managed browser was found; a running one is reported as the error.
PackageResult<void> managed_browser_running(const std::filesystem::path& profiles_folder,
                                            const ProcessTable& processes = platform::process_command_lines);

struct ImportSettings {
  std::chrono::milliseconds dispatch_wait = dispatch_lock_wait;  // tests shorten it
};
// Expects the caller to hold the package lock, as it takes just the dispatch lock itself, and
// expects the unpacked package to have passed check_downloaded_manifest.
PackageResult<ExtensionPackageInfo> import_extension_package(const ExtensionPackage& package,
                                                             const UnpackedPackage& unpacked,
                                                             const std::filesystem::path& state_path,
                                                             const cloud::Cloud& cloud, std::string_view owner_key,
                                                             const ImportSettings& settings = {});
// The whole path: lock, login check, browser check, download, unpack, manifest comparison, import.
// A failure before the import step leaves the installed package as it was.
PackageResult<ExtensionPackageInfo> install_recommended_package(const ExtensionPackage& package,
                                                                const cloud::Cloud& cloud,
                                                                const std::filesystem::path& state_path,
                                                                std::string_view owner_key,
                                                                const RecommendedPackage& recommended);

}  // namespace zarn::app
