// The self-update facility. Transfers (transfer.hpp) stream: the download
// reports each chunk, stops at the size cap whether or not a length was
// announced, and keeps the bytes in memory; they are handed out only after
// the signature holds, and checked once more right before the install
// (install_linux.cpp, install_windows.cpp) writes anything.
#include "shell/self_update/self_update.hpp"

#include <algorithm>
#include <charconv>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/file.hpp"
#include "platform/random.hpp"
#include "shell/download_address.hpp"
#include "shell/self_update/install_support.hpp"
#include "shell/self_update/transfer.hpp"
#include "shopdesk/build_settings.hpp"

namespace zarn::shell::self_update {

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// MAJOR.MINOR.PATCH[-pre][+build]
struct Version {
  std::array<std::uint64_t, 3> core{};
  std::vector<std::string> pre;
};

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto part = text.substr(0, dot);
    if (part.size() > 1 && part.front() == '0') return std::nullopt;
    auto value = digits_value(part);
    if (!value) return std::nullopt;
    v.core[i] = *value;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  while (!pre.empty()) {
    const auto dot = pre.find('.');
    const auto part = pre.substr(0, dot);
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
        }))
      return std::nullopt;
    v.pre.emplace_back(part);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
    if (pre.empty()) return std::nullopt;
  }
  return v;
}

int compare_identifiers(const std::string& a, const std::string& b) {
  const auto na = digits_value(a), nb = digits_value(b);
  if (na && nb) return *na < *nb ? -1 : (*na > *nb ? 1 : 0);
  if (na) return -1;  // numeric identifiers sort first
  if (nb) return 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

bool is_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS, then fraction and zone, which are not looked at.
  if (text.size() < 19) return false;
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
  const int month = (text[5] - '0') * 10 + (text[6] - '0');
  const int day = (text[8] - '0') * 10 + (text[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}


}  // namespace

std::expected<OfferedUpdate, std::string> read_feed(std::string_view body) {
  const auto feed = nlohmann::json::parse(body, nullptr, false);
  if (!feed.is_object()) return std::unexpected(std::string("feed is not a JSON object"));
  OfferedUpdate update;
  const auto version = feed.find("version");
  if (version == feed.end() || !version->is_string()) return std::unexpected(std::string("feed without version"));
  update.version = version->get<std::string>();
  if (!parse_version(update.version)) return std::unexpected(std::string("feed version is not a version"));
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
  const auto entry = platforms->find(std::string(platform_key));
  if (entry == platforms->end() || !entry->is_object())
    return std::unexpected(std::string("feed has no package for this platform"));
  const auto url = entry->find("url");
  const auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
    return std::unexpected(std::string("feed package without url or signature"));
  update.url = url->get<std::string>();
  update.signature = signature->get<std::string>();
  return update;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  if (va->core != vb->core) return va->core < vb->core ? -1 : 1;
  if (va->pre.empty() || vb->pre.empty()) {
    if (va->pre.empty() == vb->pre.empty()) return 0;
    return va->pre.empty() ? 1 : -1;  // a pre-release comes before its release
  }
  for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i)
    if (const int c = compare_identifiers(va->pre[i], vb->pre[i]); c != 0) return c;
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

std::expected<Updater, std::string> Updater::build(UpdaterConfig config) {
  const auto key = parse_minisign_key(config.pubkey);
  if (!key) return std::unexpected(std::string("the update key is not a minisign public key"));
  if (!download_address_allowed(config.endpoint))
    return std::unexpected(std::string("the update feed address is not allowed"));
  if (!parse_version(config.current_version)) return std::unexpected(std::string("the running version is not a version"));
  return Updater(std::move(config), *key);
}

std::expected<std::optional<OfferedUpdate>, std::string> Updater::check() const {
  auto fetched = fetch(config_.endpoint, feed_body_limit, config_.check_timeout, nullptr);
  if (!fetched) return std::unexpected(fetched.error());
  if (fetched->status == 204) return std::optional<OfferedUpdate>();
  if (fetched->status < 200 || fetched->status > 299)
    return std::unexpected(fmt::format("feed answered HTTP {}", fetched->status));
  auto update = read_feed(std::string_view(reinterpret_cast<const char*>(fetched->body.data()), fetched->body.size()));
  if (!update) return std::unexpected(update.error());
  const auto order = compare_versions(update->version, config_.current_version);
  if (!order || *order <= 0) return std::optional<OfferedUpdate>();
  return std::optional<OfferedUpdate>(std::move(*update));
}

std::expected<void, std::string> Updater::verify(const OfferedUpdate& update,
                                                 std::span<const std::uint8_t> package) const {
  auto comment = verify_minisign(key_, package, update.signature);
  if (!comment) return std::unexpected(std::string("package signature does not hold"));
  if (config_.require_signed_version && !trusted_comment_names_version(*comment, update.version))
    return std::unexpected(std::string("package was signed for another version"));
  return {};
}

std::expected<Bytes, std::string> Updater::download(const OfferedUpdate& update, const ChunkFn& on_chunk,
                                                    const std::function<void()>& on_finish) const {
  // Without a time-out of its own the transfer still ends, at the cap.
  auto fetched = fetch(update.url, config_.package_limit, update.download_timeout, &on_chunk);
  if (!fetched) return std::unexpected(fetched.error());
  if (fetched->status < 200 || fetched->status > 299)
    return std::unexpected(fmt::format("package answered HTTP {}", fetched->status));
  if (on_finish) on_finish();
  if (auto verified = verify(update, fetched->body); !verified) return std::unexpected(verified.error());
  return std::move(fetched->body);
}

namespace {
namespace fs = std::filesystem;
}  // namespace

std::string random_suffix() {
  constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::array<std::uint8_t, 6> bytes{};
  platform::random_bytes(bytes);
  std::string out;
  for (const auto b : bytes) out.push_back(alphabet[b % alphabet.size()]);
  return out;
}

// A new folder of that stem in `root`, private to the user.
std::expected<fs::path, std::string> new_private_folder(const fs::path& root, std::string_view stem) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto folder = root / fmt::format("{}-{}", stem, random_suffix());
    std::error_code error;
    if (fs::create_directory(folder, error)) {
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
      if (error) return std::unexpected(error.message());
      return folder;
    }
    if (error) return std::unexpected(error.message());
  }
  return std::unexpected(std::string("no free folder name"));
}

}  // namespace zarn::shell::self_update
