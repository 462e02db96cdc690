// The self-update facility. Transfers (transfer.hpp) stream: the download
// reports each chunk, stops at the size cap whether or not a length was
// announced, and keeps the bytes in memory; they are handed out only after
// the signature holds, and checked once more right before the install
// (install_linux.cpp, install_windows.cpp) writes anything.
#include "shell/self_update/self_update.hpp"

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop_core/json.hpp"
#include "release_package/version.hpp"
#include "shell/download_address.hpp"
#include "shell/self_update/transfer.hpp"
#include "shopdesk/build_settings.hpp"

namespace zarn::shell::self_update {

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Checks the first 19 characters by position, then the ranges of month and day.
// "2024-07-15T10:30:00Z" passes; "2024-13-01T00:00:00Z" has the right shape but fails on month 13.
// The day is held to 1 to 31 whatever the month.
bool is_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS, then fraction and zone, which are not looked at.
  if (text.size() < 19) return false;
  // The length test above keeps each index here, and the fixed ones below, inside the text.
  for (std::size_t i = 0; i < 19; ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    if (i == 4 || i == 7) {
      if (c != '-') return false;
    } else if (i == 10) {
      if (c != 'T' && c != 't' && c != ' ') return false;
    } else if (i == 13 || i == 16) {
      if (c != ':') return false;
    } else if (!digit) {
      return false;
    }
  }
  // The loop has proved these positions to be digits, so each subtraction gives 0 to 9: "07"
  // becomes 0 * 10 + 7 = 7.
  const int month = (text[5] - '0') * 10 + (text[6] - '0');
  const int day = (text[8] - '0') * 10 + (text[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}


}  // namespace

std::expected<OfferedUpdate, std::string> read_feed(std::string_view body) {
  const auto read = desktop_core::json::parse(body, {.skip_byte_order_mark = true});
  // A parse failure and valid JSON of another kind, such as an array, end in the same error.
  if (!read || !read->is_object()) return std::unexpected(std::string("feed is not a JSON object"));
  const auto& feed = *read;
  OfferedUpdate update;
  const auto version = feed.find("version");
  if (version == feed.end() || !version->is_string()) return std::unexpected(std::string("feed without version"));
  update.version = version->get<std::string>();
  // The version is later compared with the running one and, on Windows, becomes part of the
  // installer's file name, so a text that is no version must stop here.
  if (!release_package::is_version(update.version)) return std::unexpected(std::string("feed version is not a version"));
  // A missing or null field leaves the notes unset; a value of another type refuses the whole
  // feed. The date below follows the same rule.
  if (const auto notes = feed.find("notes"); notes != feed.end() && !notes->is_null()) {
    if (!notes->is_string()) return std::unexpected(std::string("feed notes are not text"));
    update.notes = notes->get<std::string>();
  }
  if (const auto date = feed.find("pub_date"); date != feed.end() && !date->is_null()) {
    if (!date->is_string() || !is_rfc3339(date->get<std::string>()))
      return std::unexpected(std::string("feed pub_date is not a time"));
    update.pub_date = date->get<std::string>();
  }
  const auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object()) return std::unexpected(std::string("feed without platforms"));
  // Only the entry of this build's own key is read, so a faulty entry for another platform does
  // not refuse the feed.
  const auto entry = platforms->find(std::string(platform_key));
  if (entry == platforms->end() || !entry->is_object())
    return std::unexpected(std::string("feed has no package for this platform"));
  const auto url = entry->find("url");
  const auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
    return std::unexpected(std::string("feed package without url or signature"));
  // The address is taken as given; fetch tests it with download_address_allowed before it
  // connects.
  update.url = url->get<std::string>();
  update.signature = signature->get<std::string>();
  return update;
}

// The constructor is private, so settings pass these three checks before an Updater is made from
// them. The key is parsed once here and kept for every later verify.
std::expected<Updater, std::string> Updater::build(UpdaterConfig config) {
  const auto key = release_package::parse_minisign_key(config.pubkey);
  if (!key) return std::unexpected(std::string("the update key is not a minisign public key"));
  if (!download_address_allowed(config.endpoint))
    return std::unexpected(std::string("the update feed address is not allowed"));
  if (!release_package::is_version(config.current_version)) return std::unexpected(std::string("the running version is not a version"));
  return Updater(std::move(config), *key);
}

std::expected<std::optional<OfferedUpdate>, std::string> Updater::check() const {
  auto fetched = fetch(config_.endpoint, feed_body_limit, config_.check_timeout, nullptr);
  if (!fetched) return std::unexpected(fetched.error());
  // This must come before the parsing: a 204 carries no body, and read_feed would report that as
  // an error.
  if (fetched->status == 204) return std::optional<OfferedUpdate>();
  if (fetched->status < 200 || fetched->status > 299)
    return std::unexpected(fmt::format("feed answered HTTP {}", fetched->status));
  // The view borrows the fetched bytes without a copy; they outlive the call, and read_feed copies
  // what it keeps.
  auto update = read_feed(std::string_view(reinterpret_cast<const char*>(fetched->body.data()), fetched->body.size()));
  if (!update) return std::unexpected(update.error());
  // Versions that cannot be compared count as no update, not as an error. With 1.4.0 running, an
  // offered 1.4.0 compares as 0 and gives none as well.
  const auto order = release_package::compare_versions(update->version, config_.current_version);
  if (!order || *order <= 0) return std::optional<OfferedUpdate>();
  return std::optional<OfferedUpdate>(std::move(*update));
}

// Download and install both come through here, so they apply the same key and version rule.
// Passing the offered version ties the signature to it; with none passed, no version is asked for.
std::expected<void, std::string> Updater::verify(const OfferedUpdate& update,
                                                 std::span<const std::uint8_t> package) const {
  return release_package::verify_package(
      key_, package, update.signature,
      config_.require_signed_version ? std::optional<std::string_view>(update.version) : std::nullopt);
}

// Transfer, status, on_finish and signature check follow in this order, and a failure at one step
// ends the call. A package_limit left at 0 refuses the first byte of any body.
std::expected<Bytes, std::string> Updater::download(const OfferedUpdate& update, const ChunkFn& on_chunk,
                                                    const std::function<void()>& on_finish) const {
  // Without a time-out of its own the transfer still ends, at the cap.
  auto fetched = fetch(update.url, config_.package_limit, update.download_timeout, &on_chunk);
  if (!fetched) return std::unexpected(fetched.error());
  if (fetched->status < 200 || fetched->status > 299)
    return std::unexpected(fmt::format("package answered HTTP {}", fetched->status));
  // This says that the bytes have arrived, not that they are accepted: the signature check below
  // can still fail.
  if (on_finish) on_finish();
  if (auto verified = verify(update, fetched->body); !verified) return std::unexpected(verified.error());
  // The body is a member, which a plain return would copy; the move hands over the whole package
  // without doubling it in memory.
  return std::move(fetched->body);
}

}  // namespace zarn::shell::self_update
