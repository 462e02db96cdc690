// The self-update facility. Transfers use libcurl like the request layer
// (TLS verification on, no redirects, plain http only to 127.0.0.1) but
// stream: the download reports each chunk, stops at the size cap whether
// or not a length was announced, and keeps the bytes in memory; they are
// handed out only after the signature holds, and checked once more right
// before the install writes anything. The install never touches the
// running folder: the new one is built beside it and the `current` link is
// replaced in one rename.
#include "shell/self_update/self_update.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/file.hpp"
#include "platform/random.hpp"
#include "shell/download_address.hpp"
#include "shell/self_update/tar_package.hpp"
#include "shopdesk/build_settings.hpp"

namespace zarn::shell::self_update {

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::optional<std::uint64_t> digits_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Transfer {
  std::uint64_t limit = 0;
  const Updater::ChunkFn* on_chunk = nullptr;
  std::optional<std::uint64_t> total;
  Bytes body;
  bool over_limit = false;
  bool success = false;  // the status line said 2xx

  static std::size_t header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      t.total.reset();
      const auto space = line.find(' ');
      t.success = space != std::string_view::npos && line.substr(space + 1).starts_with('2');
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
      if (name == "content-length") t.total = digits_value(value);
    }
    return size * count;
  }

  static std::size_t write(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    if ((t.total && *t.total > t.limit) || t.body.size() + n > t.limit) {
      t.over_limit = true;
      return 0;  // ends the transfer
    }
    t.body.insert(t.body.end(), reinterpret_cast<const std::uint8_t*>(data),
                  reinterpret_cast<const std::uint8_t*>(data) + n);
    // An error page is no package: it is not reported as progress.
    if (t.success && t.on_chunk && *t.on_chunk) (*t.on_chunk)(n, t.total);
    return n;
  }
};

struct Fetched {
  long status = 0;
  Bytes body;
};

// One GET; an error for transport failures, a body over `limit` and (with
// `chunk`) anything but a 2xx status.
std::expected<Fetched, std::string> fetch(const std::string& url, std::uint64_t limit,
                                          std::chrono::milliseconds timeout, const Updater::ChunkFn* chunk) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return std::unexpected(std::string("curl_global_init"));
  if (!download_address_allowed(url)) return std::unexpected(fmt::format("address not allowed: {}", url));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return std::unexpected(std::string("curl_easy_init"));
  Transfer transfer;
  transfer.limit = limit;
  transfer.on_chunk = chunk;
  CURL* h = easy.get();
  bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(std::chrono::milliseconds(connect_timeout).count())) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::header) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::write) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
  if (ok && !shopdesk::build::test_ca_file.empty())
    ok = curl_easy_setopt(h, CURLOPT_CAINFO, std::string(shopdesk::build::test_ca_file).c_str()) == CURLE_OK;
  if (!ok) return std::unexpected(std::string("curl option"));

  const CURLcode result = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (transfer.over_limit) return std::unexpected(std::string("body over the size limit"));
  if (result != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(result)));
  return Fetched{.status = status, .body = std::move(transfer.body)};
}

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

// `link` names `target` (a sibling name) afterwards; an old link of that
// name is replaced in one rename.
std::expected<void, std::string> point_link(const fs::path& link, const fs::path& target) {
  const auto temporary = link.parent_path() / fmt::format(".{}-{}", link.filename().string(), random_suffix());
  std::error_code error;
  fs::create_symlink(target, temporary, error);
  if (!error) fs::rename(temporary, link, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(error.message());
  }
  return {};
}

// The root and the folder the program runs from, when it runs from
// <root>/current.
std::optional<std::pair<fs::path, fs::path>> switchable_layout(const fs::path& executable) {
  std::error_code error;
  const auto running = fs::weakly_canonical(executable, error).parent_path();
  if (error || running.empty()) return std::nullopt;
  const auto root = running.parent_path();
  const auto link = root / current_link;
  if (!fs::is_symlink(fs::symlink_status(link, error))) return std::nullopt;
  const auto linked = fs::canonical(link, error);
  if (error || linked != running) return std::nullopt;
  return std::pair{root, running};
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
  const auto entry = platforms->find(std::string(linux_platform_key));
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

std::expected<void, std::string> Updater::install(const OfferedUpdate& update, std::span<const std::uint8_t> package,
                                                  const InstallTarget& target) const {
  if (auto verified = verify(update, package); !verified) return std::unexpected(verified.error());
  const auto layout = switchable_layout(target.executable);
  if (!layout) return std::unexpected(std::string("the program does not run from a switchable folder"));
  const auto& [root, running] = *layout;

  auto folder = new_private_folder(root, fmt::format("shopdesk-{}", update.version));
  if (!folder) return std::unexpected(folder.error());
  const auto discard = [&folder] {
    std::error_code ignored;
    fs::remove_all(*folder, ignored);
  };
  if (auto unpacked = unpack_tar(package, *folder); !unpacked) {
    discard();
    return std::unexpected(unpacked.error());
  }
  std::error_code error;
  const auto program = *folder / target.executable.filename();
  if (!fs::is_regular_file(fs::symlink_status(program, error)) ||
      (fs::status(program, error).permissions() & fs::perms::owner_exec) == fs::perms::none) {
    discard();
    return std::unexpected(std::string("the package holds no program"));
  }
  if (auto kept = point_link(root / previous_link, running.filename()); !kept) {
    discard();
    return std::unexpected(kept.error());
  }
  if (auto switched = point_link(root / current_link, folder->filename()); !switched) {
    discard();
    return std::unexpected(switched.error());
  }
  if (target.exit) target.exit(0);
  return {};
}

void remove_previous_install(const fs::path& executable) {
  const auto layout = switchable_layout(executable);
  if (!layout) return;
  const auto& [root, running] = *layout;
  const auto link = root / previous_link;
  std::error_code error;
  if (!fs::is_symlink(fs::symlink_status(link, error))) return;
  const auto named = fs::read_symlink(link, error);
  // Only a sibling folder by plain name, never the running one.
  if (!error && named.has_filename() && named == named.filename() && named != running.filename() &&
      named.filename() != current_link) {
    const auto old = root / named;
    if (fs::is_directory(fs::symlink_status(old, error))) fs::remove_all(old, error);
  }
  fs::remove(link, error);
}

}  // namespace zarn::shell::self_update
