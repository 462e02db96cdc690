// The photo store. Names are content digests, so two uploads of the same
// bytes meet at the same final name and readers re-check the digest of what
// they read: that is all the coordination concurrent saves, previews and
// task preparations need. An upload goes to a fresh temporary name first
// and is then moved onto its reference, so a reference never names a
// partial file.
#include "automation/task_photos.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "desktop_core/text.hpp"
#include "desktop_core/try.hpp"
#include "desktop_core/uuid.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/file.hpp"

namespace zarn::cloud {

namespace {

constexpr std::array<std::uint8_t, 8> png_signature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::array<std::uint8_t, 3> jpeg_signature{0xFF, 0xD8, 0xFF};
// A SHA-256 digest has 32 bytes, written as two hex digits each.
constexpr std::size_t reference_length = 64;

struct PhotoPosition {
  std::string_view name;
  std::size_t most;
};
// The complete set of keys accepted under `images`, with the photo count each may hold: a 31st
// `manual` entry is refused. These counts apply per position, while the byte limit is shared by
// the whole task.
constexpr std::array<PhotoPosition, 9> photo_positions{{
    {"manual", 30},
    {"productFront", 1},
    {"packageFront", 1},
    {"productSide", 2},
    {"packageSide", 2},
    {"productLabel", 20},
    {"packageLabel", 12},
    {"productOther", 10},
    {"packageOther", 10},
}};


// Names both the account folders and the photos. Changing it would orphan everything already
// stored.
std::string digest_name(std::span<const std::uint8_t> bytes) { return desktop_core::text::lower_hex(platform::sha256(bytes)); }

bool is_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char to_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `create_new` makes an existing path an error instead of overwriting it. The sync comes before
// the caller's rename, so the content is flushed before a reference can name it. A failed write
// can leave a partial file, which the caller removes.
Result<void> write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  platform::OpenOptions options;
  options.write = true;
  options.create_new = true;
  auto file = platform::File::open(path, options);
  if (!file || !file->write_all(bytes) || !file->sync()) return fail(photo_save_failed_text);
  return {};
}

}  // namespace

std::string_view photo_media_type(std::span<const std::uint8_t> bytes) noexcept {
  // The size is tested first because `first()` on a shorter span is undefined. Empty or very short
  // input therefore falls through to the empty result.
  if (bytes.size() >= png_signature.size() && std::ranges::equal(bytes.first(png_signature.size()), png_signature))
    return "image/png";
  if (bytes.size() >= jpeg_signature.size() && std::ranges::equal(bytes.first(jpeg_signature.size()), jpeg_signature))
    return "image/jpeg";
  return {};
}

// Computes the path without creating it. The digest keeps characters of the account id out of the
// file system, and ids that differ in case get different folders.
Result<std::filesystem::path> task_photos_dir(const Cloud& cloud, std::string_view account_id) {
  const auto data_folder = cloud.store_path.parent_path();
  // A store path that is a bare file name has no parent, and the photos would otherwise land
  // relative to the working directory.
  if (data_folder.empty()) return fail(photo_dir_unknown_text);
  const std::span account{reinterpret_cast<const std::uint8_t*>(account_id.data()), account_id.size()};
  return data_folder / task_photos_folder / digest_name(account);
}

// Returns the digest that rules later carry as the photo's reference. Saving the same bytes again
// for the same account gives the same reference.
Result<std::string> save_task_photo(const Cloud& cloud, std::string_view expected_account,
                                    std::span<const std::uint8_t> bytes) {
  ZARN_TRY(generation, device_generation(cloud));
  ZARN_TRY_VOID(ensure_device_unchanged(cloud, generation, expected_account));
  // Done before the folder is created, so a refused upload leaves nothing on disk.
  if (photo_media_type(bytes).empty()) return fail(photo_kind_text);
  ZARN_TRY(folder, task_photos_dir(cloud, expected_account));
  if (!platform::create_private_dirs(folder)) return fail(photo_dir_failed_text);
  auto reference = digest_name(bytes);
  // Placed in the destination folder so the rename stays on one volume. The random name keeps
  // parallel uploads of the same photo apart.
  const auto temporary = folder / desktop_core::new_uuid_v4_text();
  std::error_code ignored;
  if (auto written = write_new_file(temporary, bytes); !written) {
    // The result of the cleanup is ignored so that the write failure is what the caller sees.
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(std::move(written).error());
  }
  // Replacing heals a stored file that was altered on disk.
  std::error_code renamed;
  std::filesystem::rename(temporary, folder / reference, renamed);
  if (renamed) {
    std::filesystem::remove(temporary, ignored);
    return fail(photo_save_failed_text);
  }
  // A sign-in change here withholds the reference, although the photo is already stored in the
  // folder of `expected_account`.
  ZARN_TRY_VOID(ensure_device_unchanged(cloud, generation, expected_account));
  return reference;
}

Result<std::vector<std::uint8_t>> read_task_photo(const std::filesystem::path& folder, std::string_view reference,
                                                  std::size_t allowed) {
  // Must precede the path join: with exactly 64 hex digits, the reference cannot contain a
  // separator or a dot and stays a plain name inside `folder`.
  if (reference.size() != reference_length || !std::ranges::all_of(reference, is_hex)) return fail(photo_reference_text);
  // Stored names are lower case; an upper-case reference opens the same
  // file and then fails the digest comparison below, as a changed photo.
  std::string name(reference);
  std::ranges::transform(name, name.begin(), to_lower);
  platform::OpenOptions options;
  options.read = true;
  options.regular_only = true;
  auto file = platform::File::open(folder / name, options);
  if (!file) return fail(photo_missing_text);
  // The spare byte reveals a file over the limit without asking for its size. With `allowed` at
  // 100, a file of 100 bytes fills 100 and passes, while a longer one fills 101 and is refused.
  std::vector<std::uint8_t> bytes(allowed + 1);
  std::size_t filled = 0;
  // A read may return fewer bytes than asked for, so it repeats until the buffer is full or a read
  // of zero marks the end.
  while (filled < bytes.size()) {
    auto n = file->read_at(filled, std::span(bytes).subspan(filled));
    if (!n) return fail(photo_unreadable_text);
    if (*n == 0) break;
    filled += *n;
  }
  // Checked before the digest, because an oversized file was read only in part and its digest
  // would wrongly report a changed photo.
  if (filled > allowed) return fail(photo_total_text);
  bytes.resize(filled);
  if (digest_name(bytes) != reference) return fail(photo_changed_text);
  return bytes;
}

// Expects `scope.mode` and `scope.images`, and puts `photoFiles` beside `scope`, with one array of
// type and base64 data per position. A failure before that insertion leaves the payload as it was.
Result<void> prepare_photo_task(const Cloud& cloud, std::string_view account_id, Json& payload) {
  // `contains` comes first because `[]` on a missing key would insert a null `scope` into the
  // caller's payload.
  const Json* scope = payload.is_object() && payload.contains("scope") ? &payload["scope"] : nullptr;
  const auto member = [&](std::string_view key) -> const Json* {
    if (scope == nullptr || !scope->is_object()) return nullptr;
    const auto it = scope->find(key);
    return it == scope->end() ? nullptr : &*it;
  };
  const Json* mode = member("mode");
  if (mode == nullptr || *mode != "append") return fail(photo_mode_text);
  const Json* images = member("images");
  if (images == nullptr || !images->is_object()) return fail(photo_images_text);
  ZARN_TRY(folder, task_photos_dir(cloud, account_id));

  std::vector<std::string> keys;
  for (auto it = images->begin(); it != images->end(); ++it) keys.push_back(it.key());
  // A fixed order makes the same task fail at the same photo and with the same text each time,
  // whatever order the JSON object yields.
  std::ranges::sort(keys);

  Json photo_files = Json::object();
  std::size_t used = 0;
  for (const auto& key : keys) {
    const auto position = std::ranges::find(photo_positions, std::string_view(key), &PhotoPosition::name);
    if (position == photo_positions.end()) return fail(photo_position_text);
    const Json& list = images->at(key);
    if (!list.is_array() || list.size() > position->most) return fail(photo_count_text);
    Json files = Json::array();
    for (const auto& entry : list) {
      if (!entry.is_string()) return fail(photo_reference_text);
      // Each photo gets what the earlier ones left: after 700,000 bytes, 16,800 remain. The reader
      // returns no more than it is allowed, so `used` cannot pass the limit and the subtraction
      // cannot wrap. A photo referenced twice counts twice.
      ZARN_TRY(bytes, read_task_photo(folder, entry.get_ref<const std::string&>(), photo_size_limit - used));
      const auto media_type = photo_media_type(bytes);
      if (media_type.empty()) return fail(photo_kind_text);
      used += bytes.size();
      files.push_back(Json{{"mime", media_type}, {"base64", platform::base64_encode(bytes)}});
    }
    // An empty list is accepted but adds no key, so a task whose lists are all empty ends with the
    // text for no photos.
    if (!files.empty()) photo_files[key] = std::move(files);
  }
  if (photo_files.empty()) return fail(photo_none_text);
  payload["photoFiles"] = std::move(photo_files);
  // Measures the whole serialised payload. One photo at the full 716,800 bytes becomes 955,736
  // base64 characters, which leaves 44,264 for the scope and everything else.
  if (payload.dump().size() > photo_payload_limit) return fail(photo_payload_text);
  return {};
}

Result<std::string> task_photo_preview(const Cloud& cloud, std::string_view expected_account,
                                       std::string_view reference) {
  ZARN_TRY(generation, device_generation(cloud));
  ZARN_TRY_VOID(ensure_device_unchanged(cloud, generation, expected_account));
  ZARN_TRY(folder, task_photos_dir(cloud, expected_account));
  // A single photo gets the whole task's byte limit here, so anything a task could embed can also
  // be previewed.
  ZARN_TRY(bytes, read_task_photo(folder, reference, photo_size_limit));
  const auto media_type = photo_media_type(bytes);
  if (media_type.empty()) return fail(photo_kind_text);
  auto url = "data:" + std::string(media_type) + ";base64," + platform::base64_encode(bytes);
  ZARN_TRY_VOID(ensure_device_unchanged(cloud, generation, expected_account));
  return url;
}

}  // namespace zarn::cloud
