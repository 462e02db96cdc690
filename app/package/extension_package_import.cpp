// The import of a new extension package: the recommended version from the
// account service, the download into a private temporary file, the unpack
// into a staging folder under fixed limits, the manifest checks, and the
// switch while no dispatch work is open and no managed browser runs.
// Archive entry names follow the Windows path rules on every system, so a
// package that unpacks here unpacks the same on Windows; each file is
// created new (never replacing one) with our own modes, never the archive's.
#include <zip.h>

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "cloud/cloud_log.hpp"
#include "cloud/login.hpp"
#include "cloud/release_notes.hpp"
#include "cloud/toolbox_links.hpp"
#include "desktop_core/dispatch.hpp"
#include "desktop_core/text.hpp"
#include "desktop_core/try.hpp"
#include "package/extension_package.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "shell/download_address.hpp"
#include "shopdesk/build_settings.hpp"

namespace zarn::app {

namespace fs = std::filesystem;

namespace {

using cloud::fail;

constexpr std::string_view temporary_prefix = ".tmp";
constexpr std::size_t temporary_suffix_length = 6;
constexpr std::size_t copy_chunk = 64 * 1024;
// The Unix file type bits of a symbolic link in the high half of the
// external attributes, whatever system wrote the archive.
constexpr std::uint32_t unix_type_mask = 0170000;
// With external attributes 0xA1FF0000, the shift gives 0xA1FF, which is 0120777 in octal; masking
// leaves 0120000, a link. A plain file of mode 0100644 leaves 0100000 and passes.
constexpr std::uint32_t unix_symlink_type = 0120000;

// Each random byte picks one of 62 characters by its remainder: 61 gives '9', 62 gives 'a' again.
// The result may already be taken, so both callers create the name exclusively and try again.
std::string random_suffix() {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<std::uint8_t, temporary_suffix_length> bytes{};
  platform::random_bytes(bytes);
  std::string out;
  for (const auto byte : bytes) out.push_back(alphabet[byte % alphabet.size()]);
  return out;
}

// The upper half of code page 437, the ZIP format's default names encoding.
constexpr std::array<char16_t, 128> cp437_upper = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Writes one to three bytes: 0xFC becomes C3 BC, 0x2592 becomes E2 96 92. There is no four-byte
// form, which suffices because the single caller passes ASCII or 16-bit table entries.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Goes by the bytes and not by a flag in the archive: a name that is valid UTF-8 is kept, another
// one is read as code page 437 byte by byte, with 0x80 to 0xFF at table positions 0 to 127. ASCII
// bytes come out unchanged, so separators and dots keep their meaning.
std::string decode_entry_name(std::string_view raw) {
  if (desktop_core::text::is_utf8(raw)) return std::string(raw);
  std::string out;
  for (const char byte : raw) {
    const auto b = static_cast<unsigned char>(byte);
    append_utf8(out, b < 0x80 ? char32_t{b} : char32_t{cp437_upper[b - 0x80]});
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Windows reserves these names with an extension as well, so the test takes the text before the
// first dot, in upper case: "con.txt" and "Com1.log" are reserved, "console" and "COM10" are not.
bool reserved_device_stem(std::string_view component) {
  const auto stem = ascii_upper(component.substr(0, component.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
  const std::string_view tail = std::string_view(stem).substr(3);
  // Windows also counts superscript 1, 2 and 3 as device digits. In UTF-8 each takes two bytes, so
  // the one-byte digit test cannot see them.
  static constexpr std::array<std::string_view, 3> superscripts = {"\u00B9", "\u00B2", "\u00B3"};
  return (tail.size() == 1 && tail[0] >= '1' && tail[0] <= '9') || std::ranges::find(superscripts, tail) != superscripts.end();
}

bool ordinary_component_safe(std::string_view component) {
  if (reserved_device_stem(component)) return false;
  // Windows drops trailing spaces and dots, so "a." would land on the same file as "a".
  if (component.ends_with(' ') || component.ends_with('.')) return false;
  std::size_t pos = 0;
  while (pos < component.size()) {
    const char32_t c = desktop_core::text::next_scalar(component, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    // The colon also rules out drive letters and named streams, such as "C:" or "a.txt:b".
    if (c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*' || c == '\\') return false;
  }
  return true;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Looks at the raw name, because the components no longer show a trailing separator. A backslash
// at the end counts too.
bool names_folder(std::string_view raw_name) { return !raw_name.empty() && is_separator(raw_name.back()); }

std::string join_components(std::span<const std::string> components) {
  std::string out;
  for (const auto& part : components) {
    if (!out.empty()) out.push_back('/');
    out += part;
  }
  return out;
}

// --- the download ---------------------------------------------------------

struct DownloadSink {
  // Borrowed from download_extension_package; opened by the header callback before the first body
  // byte arrives.
  platform::File* file = nullptr;
  std::uint64_t received = 0;
  bool over_limit = false;
  bool write_failed = false;

  // libcurl ends the transfer when this returns fewer bytes than it was given, so 0 stops it and
  // the flags keep the reason.
  static std::size_t write(char* data, std::size_t size, std::size_t count, void* self) {
    auto& sink = *static_cast<DownloadSink*>(self);
    const std::size_t bytes = size * count;
    // Counted before the test and the write, so exactly 134,217,728 bytes pass and the chunk that
    // goes beyond them is not written. This holds the limit where no length, or a wrong one, was
    // declared.
    sink.received += bytes;
    if (sink.received > download_size_limit) {
      sink.over_limit = true;
      return 0;
    }
    if (!sink.file->write_all(std::string_view(data, bytes))) {
      sink.write_failed = true;
      return 0;
    }
    return bytes;
  }
};

// Returns the owner of the path and hands the open file out through the parameter. create_new
// makes a taken name fail with AlreadyExists, which leads to a new suffix; other errors end the
// loop.
PackageResult<TemporaryArchive> create_temporary_archive(platform::File& file) {
  std::error_code error;
  const auto folder = fs::temp_directory_path(error);
  if (error) return fail(download_temp_failed_text);
  for (;;) {
    auto path = folder / (std::string(temporary_prefix) + random_suffix());
    auto opened = platform::File::open(path, {.write = true, .create_new = true, .no_follow = true});
    if (opened) {
      file = std::move(*opened);
      return TemporaryArchive(std::move(path));
    }
    if (opened.error().kind != platform::IoKind::AlreadyExists) return fail(download_temp_failed_text);
  }
}

// Lets the declared length and the status be judged before any body byte,
// and makes the temporary file only for a head that passed.
struct HeadCheck {
  CURL* easy = nullptr;
  platform::File* file = nullptr;
  std::optional<TemporaryArchive> archive;
  bool status_refused = false;
  bool declared_too_large = false;
  bool temp_failed = false;
};

// --- the unpack -------------------------------------------------------------

struct ZipCloser {
  // Closes without writing anything back; the archive is opened for reading only.
  void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const noexcept { zip_fclose(file); }
};

// Staging lies inside the package folder, so that the later move to "current" is a rename within
// one file system.
PackageResult<fs::path> create_staging_folder(const fs::path& package_folder) {
  for (;;) {
    auto path = package_folder / (std::string(temporary_prefix) + random_suffix());
    std::error_code error;
    // A false result without an error means that the folder already exists, so another suffix is
    // tried.
    if (fs::create_directory(path, error)) return path;
    if (error) return fail(staging_create_failed_text);
  }
}

struct ArchiveEntry {
  zip_uint64_t index = 0;
  std::string raw_name;
  std::vector<std::string> components;
};

PackageResult<ArchiveEntry> checked_entry(zip_t* archive, zip_uint64_t index) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  // Raw bytes, without libzip's own conversion, since decode_entry_name makes the choice of
  // encoding.
  const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (raw == nullptr || zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &stat) != 0) return fail(entry_unreadable_text);
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
    return fail(entry_unreadable_text);
  // Reading the local extra fields reads the entry's local header, so a
  // damaged one is found here, before anything is unpacked.
  if (zip_file_extra_fields_count(archive, index, ZIP_FL_LOCAL) < 0) return fail(entry_unreadable_text);
  if (((attributes >> 16) & unix_type_mask) == unix_symlink_type) return fail(entry_symlink_text);
  ZARN_TRY(components, safe_entry_components(raw));
  return ArchiveEntry{.index = index, .raw_name = raw, .components = std::move(components)};
}

// The budget is the space left for the whole archive. With 100 bytes left, an entry of 100 passes
// and leaves 0; one of 101 fails before its last chunk is written.
PackageResult<void> copy_entry(zip_file_t* entry, platform::File& target, std::uint64_t& budget) {
  std::vector<char> buffer(copy_chunk);
  std::uint64_t written = 0;
  for (;;) {
    const zip_int64_t got = zip_fread(entry, buffer.data(), buffer.size());
    if (got < 0) return fail(entry_copy_failed_text);
    if (got == 0) break;
    written += static_cast<std::uint64_t>(got);
    if (written > budget) return fail(unpacked_too_large_text);
    if (!target.write_all(std::string_view(buffer.data(), static_cast<std::size_t>(got))))
      return fail(entry_copy_failed_text);
  }
  budget -= written;
  return {};
}

PackageResult<void> unpack_entry(zip_t* archive, const ArchiveEntry& entry, std::span<const std::string> rest,
                                 const fs::path& staging, std::uint64_t& budget) {
  // Opened before the folder test, so that a folder entry that can't be opened fails as well.
  std::unique_ptr<zip_file_t, ZipFileCloser> opened(zip_fopen_index(archive, entry.index, 0));
  if (!opened) return fail(entry_open_failed_text);
  const bool folder = names_folder(entry.raw_name);
  // The manifest's own top folder: with "ext/manifest.json", the entry "ext/" has nothing left and
  // is staging itself.
  if (rest.empty() && folder) return {};
  const fs::path target = staging / join_components(rest);
  std::error_code error;
  if (folder) {
    fs::create_directories(target, error);
    if (error) return fail(entry_folder_failed_text);
    return {};
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, entry.index, ZIP_FL_ENC_RAW, &stat) != 0) return fail(entry_unreadable_text);
  // An early refusal by the declared size; copy_entry still counts the real bytes, as that figure
  // may be absent or too low.
  if ((stat.valid & ZIP_STAT_SIZE) != 0 && stat.size > budget) return fail(unpacked_too_large_text);
  // An archive need not hold entries for its folders, so parents are made on demand.
  fs::create_directories(target.parent_path(), error);
  if (error) return fail(entry_folder_failed_text);
  auto file = platform::File::open(target, {.write = true, .create_new = true, .no_follow = true});
  if (!file) return fail(entry_file_exists_text);
  return copy_entry(opened.get(), *file, budget);
}

}  // namespace

// Runs for a moved-from object too, whose empty path marks that the file now belongs to another.
TemporaryArchive::~TemporaryArchive() {
  if (!path_.empty()) (void)platform::remove_file(path_);
}

UnpackedPackage::~UnpackedPackage() {
  if (staging_.empty()) return;
  std::error_code error;
  // After a successful switch the folder has been renamed to "current", so nothing is found under
  // this path. Errors are dropped because a destructor has no way to report them.
  fs::remove_all(staging_, error);
}

asio::awaitable<PackageResult<RecommendedPackage>> recommended_package_version(shell::Runtime& runtime,
                                                                               const cloud::Cloud& cloud) {
  if constexpr (!shopdesk::build::package_management) {
    co_return fail(package_management_only_text);
  } else {
    auto latest = co_await cloud::latest_plugin_version(runtime, cloud);
    if (!latest) co_return std::unexpected(std::move(latest).error());
    auto found = cloud::package_version_url(*latest);
    if (!found) co_return fail(plugin_version_unusable_text);
    co_return RecommendedPackage{.version = std::move(found->first), .url = std::move(found->second)};
  }
}

// The header callback judges the head and opens the temporary file, DownloadSink::write appends
// the body, and the flags both leave behind choose the error text once the transfer has ended.
PackageResult<TemporaryArchive> download_extension_package(const std::string& url) {
  // A function-local static, so libcurl is set up once even with several threads, and a failed
  // setup is remembered for later calls.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK || !shell::download_address_allowed(url)) return fail(download_client_failed_text);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return fail(download_client_failed_text);
  CURL* h = easy.get();
  platform::File file;
  DownloadSink sink{.file = &file};
  HeadCheck head{.easy = h, .file = &file, .archive = std::nullopt};
  // The status and the declared length are judged once the head is in;
  // only then is the temporary file made, so the body streams straight
  // into it.
  const auto on_header = +[](char* data, std::size_t size, std::size_t count, void* self) -> std::size_t {
    auto& check = *static_cast<HeadCheck*>(self);
    const std::string_view line(data, size * count);
    // libcurl calls this once per header line; the empty line ends the head, and by then the
    // status and the headers are known.
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(check.easy, CURLINFO_RESPONSE_CODE, &status);
      // Redirects are not followed, so a 302 is refused here and the download does not move to an
      // address that download_address_allowed has not seen.
      if (status < 200 || status > 299) {
        check.status_refused = true;
        return 0;
      }
      // Stays negative when the server declares no length; the limit is then kept by DownloadSink.
      curl_off_t length = -1;
      if (curl_easy_getinfo(check.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
          length > static_cast<curl_off_t>(download_size_limit)) {
        check.declared_too_large = true;
        return 0;
      }
      if (!check.archive) {
        auto made = create_temporary_archive(*check.file);
        if (!made) {
          check.temp_failed = true;
          return 0;
        }
        check.archive.emplace(std::move(*made));
      }
    }
    return size * count;
  };
  // The first refused option ends the chain and no request is sent. libcurl copies string options,
  // so the temporary string for CURLOPT_CAINFO may go away, but it keeps the plain pointers to
  // head and sink, which have to outlive the transfer.
  const bool ok =
      curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::chrono::milliseconds(download_connect_timeout).count())) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::chrono::milliseconds(download_total_timeout).count())) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &head) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &DownloadSink::write) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
      (shopdesk::build::test_ca_file.empty() ||
       curl_easy_setopt(h, CURLOPT_CAINFO, std::string(shopdesk::build::test_ca_file).c_str()) == CURLE_OK);
  if (!ok) return fail(download_client_failed_text);

  // Every failure from here on deletes the temporary file with `head.archive`.
  const CURLcode result = curl_easy_perform(h);
  // A callback that returns 0 also makes the result an error, so the flags are read first;
  // otherwise these cases would be reported as an incomplete download.
  if (head.status_refused) return fail(download_status_text);
  if (head.declared_too_large || sink.over_limit) return fail(download_too_large_text);
  if (head.temp_failed) return fail(download_temp_failed_text);
  if (result != CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Status 0 means that no response head arrived, for instance when the host could not be
    // reached; otherwise the transfer broke off later.
    return fail(status == 0 ? download_failed_text : download_incomplete_text);
  }
  // Written out and closed before the path is handed on, because unpack_extension_zip opens the
  // file again by name.
  if (sink.write_failed || !head.archive || !file.sync()) return fail(download_incomplete_text);
  file.close();
  return std::move(*head.archive);
}

// Splits at both kinds of slash and drops empty and inner "." parts: "ext/./js//a.js" gives ext,
// js and a.js. A leading slash, a leading "." and a ".." in any place are refused, so the result
// can't lead out of staging.
PackageResult<std::vector<std::string>> safe_entry_components(std::string_view raw_name) {
  const std::string name = decode_entry_name(raw_name);
  if (!name.empty() && is_separator(name.front())) return fail(entry_path_unsafe_text);
  std::vector<std::string> components;
  std::size_t start = 0;
  bool first = true;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    const std::string_view part = std::string_view(name).substr(start, end - start);
    if (first && part == ".") return fail(entry_path_unsafe_text);
    if (part == "..") return fail(entry_path_unsafe_text);
    if (!part.empty() && part != ".") {
      if (!ordinary_component_safe(part)) return fail(entry_path_unsafe_text);
      components.emplace_back(part);
    }
    first = false;
    start = end + 1;
  }
  if (components.empty()) return fail(entry_path_unsafe_text);
  return components;
}

// An empty string means the archive root, and a manifest there wins at once, whatever lies in
// folders. Otherwise exactly one top folder may hold one; deeper manifests are ignored, and the
// set keeps a repeated entry from counting twice.
PackageResult<std::string> find_manifest_entry(const std::vector<std::vector<std::string>>& names) {
  std::set<std::string> folders;
  for (const auto& components : names) {
    if (components.size() == 1 && components[0] == "manifest.json") return std::string();
    if (components.size() == 2 && components[1] == "manifest.json") folders.insert(components[0]);
  }
  if (folders.empty()) return fail(manifest_missing_text);
  if (folders.size() > 1) return fail(several_extension_folders_text);
  return *folders.begin();
}

// The entries are checked in a first pass and written in a second, so a link or a refused name
// late in the archive stops the import before a file is unpacked.
PackageResult<UnpackedPackage> unpack_extension_zip(const fs::path& package_folder, const fs::path& archive_path) {
  if (!platform::create_private_dirs(package_folder)) return fail(package_folder_create_failed_text);
  ZARN_TRY_VOID(inspect_package_folder(package_folder));
  ZARN_TRY(staging, create_staging_folder(package_folder));
  // Removes the staging folder on every failure from here on.
  UnpackedPackage owner(staging, {});

  // Opened just to tell a file that can't be read from a damaged archive; the handle closes again
  // at once.
  if (!platform::File::open(archive_path, {.read = true})) return fail(archive_open_failed_text);
  auto kind = platform::entry_kind(archive_path);
  if (!kind) return fail(archive_attributes_failed_text);
  std::error_code error;
  const auto size = *kind == platform::EntryKind::Regular ? fs::file_size(archive_path, error) : 0;
  if (error) return fail(archive_attributes_failed_text);
  if (*kind != platform::EntryKind::Regular || size > download_size_limit) return fail(archive_too_large_text);

  int open_error = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(archive_path.c_str(), ZIP_RDONLY, &open_error));
  if (!archive) return fail(archive_damaged_text);
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return fail(archive_damaged_text);
  if (static_cast<std::uint64_t>(count) > archive_entry_limit) return fail(archive_too_many_entries_text);

  std::vector<ArchiveEntry> entries;
  std::vector<std::vector<std::string>> names;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    ZARN_TRY(entry, checked_entry(archive.get(), i));
    names.push_back(entry.components);
    entries.push_back(std::move(entry));
  }
  ZARN_TRY(folder, find_manifest_entry(names));

  std::uint64_t budget = unpacked_size_limit;
  for (const auto& entry : entries) {
    std::span<const std::string> rest(entry.components);
    if (!folder.empty()) {
      // With the manifest in "ext", an entry "readme.txt" beside that folder fails the import.
      if (rest.empty() || rest.front() != folder) return fail(entry_outside_text);
      rest = rest.subspan(1);
    }
    ZARN_TRY_VOID(unpack_entry(archive.get(), entry, rest, staging, budget));
  }
  // Reads the manifest as unpacked, so the record returned is about the files that the switch will
  // install.
  ZARN_TRY(manifest, check_extension_manifest(staging));
  // release() empties the owner, so its destructor leaves the folder to the returned object.
  return UnpackedPackage(owner.release(), std::move(manifest));
}

PackageResult<void> check_downloaded_manifest(const model::Manifest& manifest, std::string_view recommended) {
  if (manifest.version != recommended) return fail(downloaded_version_differs_text);
  if (std::ranges::find(manifest.permissions, "nativeMessaging") == manifest.permissions.end())
    return fail(native_messaging_missing_text);
  return {};
}

namespace {
// Compares whole path components: for the folder /d/profiles, /d/profiles and /d/profiles/a are
// inside, /d/profiles-old is not. Both paths must be canonical.
bool inside_folder(const fs::path& path, const fs::path& folder) {
  auto [folder_end, path_at] = std::ranges::mismatch(folder, path);
  return folder_end == folder.end();
}
}  // namespace

PackageResult<void> managed_browser_running(const fs::path& profiles_folder, const ProcessTable& processes) {
  auto resolved = platform::canonicalize(profiles_folder);
  if (!resolved) {
    if (resolved.error().kind == platform::IoKind::NotFound) return {};
    return fail(profiles_folder_unreadable_text);
  }
  auto table = processes();
  if (!table) return fail(process_list_failed_text);
  // Arguments are compared as bytes: a data folder whose path is not UTF-8
  // must still be seen.
  constexpr std::string_view prefix = "--user-data-dir=";
  for (const auto& process : *table) {
    if (!process.current_user) continue;
    for (const auto& arg : process.args) {
      if (!arg.starts_with(prefix)) continue;
      // Resolved like the profiles folder, so a path that leads there through a link still
      // matches.
      auto named = platform::canonicalize(fs::path(arg.substr(prefix.size())));
      if (named && inside_folder(*named, *resolved)) return fail(managed_browser_running_text);
    }
  }
  return {};
}

// Takes the dispatch lock, then tests for open work, then for a browser, and switches while still
// holding the lock. Tested before the lock was held, the answer about open work could be out of
// date by the time of the switch.
PackageResult<ExtensionPackageInfo> import_extension_package(const ExtensionPackage& package,
                                                             const UnpackedPackage& unpacked,
                                                             const fs::path& state_path, const cloud::Cloud& cloud,
                                                             std::string_view owner_key,
                                                             const ImportSettings& settings) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  std::unique_lock dispatch(*cloud.dispatch_lock, std::try_to_lock);
  while (!dispatch.owns_lock()) {
    const auto waited = clock::now() - start;
    if (waited >= settings.dispatch_wait) {
      cloud::cloud_log(task_target, LogLevel::Warn,
                       fmt::format("event=extension_package_import_blocked reason=dispatch_check_unavailable wait_ms={}",
                                   std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
      return fail(dispatch_check_busy_text);
    }
    // The last nap is cut to the time left: a limit of 250 ms gives naps of about 100, 100 and 50
    // ms, then one last try.
    std::this_thread::sleep_for(std::min<clock::duration>(dispatch_lock_step, settings.dispatch_wait - waited));
    dispatch.try_lock();
  }
  const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
  auto pending = desktop_core::dispatch_work_pending(desktop_core::StateStore{state_path});
  if (!pending) return fail(task_state_unknown_text);
  if (*pending) return fail(dispatch_work_open_text);
  // Asked again although install_recommended_package has asked: a browser may have been started
  // during the download.
  ZARN_TRY_VOID(managed_browser_running(package.profiles_folder));
  // The switch runs inside the owner check, so if that fails the package is not touched.
  ZARN_TRY(info, cloud::with_login_owner(cloud, owner_key, [&](const cloud::LoginSession&) {
    return switch_package_for_login(package.package_folder, unpacked.staging(), unpacked.manifest());
  }));
  cloud::cloud_log(task_target, LogLevel::Info,
                   fmt::format("event=extension_package_imported version={} destination=managed_directory "
                               "dispatch_wait_ms={}",
                               unpacked.manifest().version, wait_ms));
  return std::move(info);
}

// The cheap checks come first, so that a wrong login or an open browser is reported before
// anything is downloaded.
PackageResult<ExtensionPackageInfo> install_recommended_package(const ExtensionPackage& package,
                                                                const cloud::Cloud& cloud,
                                                                const fs::path& state_path, std::string_view owner_key,
                                                                const RecommendedPackage& recommended) {
  // Held until every other local below is gone: the staging folder and the
  // archive are removed while the package is still ours.
  const auto lock = lock_extension_package(package);
  if (!lock) return std::unexpected(lock.error());
  ZARN_TRY_VOID(cloud::with_login_owner(cloud, owner_key,
                                        [](const cloud::LoginSession&) -> PackageResult<void> { return {}; }));
  ZARN_TRY_VOID(managed_browser_running(package.profiles_folder));
  ZARN_TRY(archive, download_extension_package(recommended.url));
  ZARN_TRY(unpacked, unpack_extension_zip(package.package_folder, archive.path()));
  ZARN_TRY_VOID(check_downloaded_manifest(unpacked.manifest(), recommended.version));
  // The unpacked package is still owned here; its destructor cleans up the staging folder if the
  // import fails.
  return import_extension_package(package, unpacked, state_path, cloud, owner_key);
}

}  // namespace zarn::app
