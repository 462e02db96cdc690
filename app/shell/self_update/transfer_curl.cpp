// The self-update's GET on libcurl, with the request layer's settings.
#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "release_package/version.hpp"
#include "shell/download_address.hpp"
#include "shell/self_update/transfer.hpp"
#include "shopdesk/build_settings.hpp"

namespace zarn::shell::self_update {

namespace {

using Bytes = std::vector<std::uint8_t>;

// State of one GET, shared by the two static callbacks through the pointer libcurl hands back as
// `self`. It must stay in place until the transfer ends.
struct Transfer {
  std::uint64_t limit = 0;
  const Updater::ChunkFn* on_chunk = nullptr;
  std::optional<std::uint64_t> total;
  Bytes body;
  // Set only by write, so that fetch can tell a stop at the cap from a transport failure.
  bool over_limit = false;
  bool success = false;  // the status line said 2xx

  // Called by libcurl for each header line, the status line included. The data has no closing
  // zero, so its length comes from size * count.
  static std::size_t header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    // A transfer can bring several header blocks, such as an interim 100 before the 200. Each
    // status line starts afresh, so a length from an earlier block is not taken for the body's.
    if (line.starts_with("HTTP/")) {
      t.total.reset();
      const auto space = line.find(' ');
      // In "HTTP/1.1 200 OK" the text after the first space starts with '2', which marks success.
      t.success = space != std::string_view::npos && line.substr(space + 1).starts_with('2');
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      // "Content-Length: 1024\r\n" leaves the name "content-length" and, once blanks and line
      // ending are cut, the value "1024".
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
      if (name == "content-length") t.total = release_package::digits_value(value);
    }
    // Any other count than the one received would make libcurl abort the transfer.
    return size * count;
  }

  static std::size_t write(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    // Tested before anything is stored, so the body never grows past the limit. With a limit of
    // 1000, an announced 1500 stops at the first chunk; without a length, 900 bytes held and 200
    // arriving do.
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

}  // namespace

std::expected<Fetched, std::string> fetch(const std::string& url, std::uint64_t limit,
                                          std::chrono::milliseconds timeout, const Updater::ChunkFn* chunk) {
  // The static runs the global set-up once, even with several threads calling; a failure is kept
  // and refuses every later call too.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return std::unexpected(std::string("curl_global_init"));
  if (!download_address_allowed(url)) return std::unexpected(fmt::format("address not allowed: {}", url));
  // The handle is released on every way out, early errors included.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return std::unexpected(std::string("curl_easy_init"));
  Transfer transfer;
  transfer.limit = limit;
  transfer.on_chunk = chunk;
  CURL* h = easy.get();
  // The chain stops at the first option that fails, and then no request is made, so a transfer
  // never runs without its TLS checks. With redirects off, the address checked above is the only
  // one asked for. A timeout of 0 means no time limit to libcurl.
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
  // libcurl copies string options, so the temporary may go once the call returns.
  if (ok && !shopdesk::build::test_ca_file.empty())
    ok = curl_easy_setopt(h, CURLOPT_CAINFO, std::string(shopdesk::build::test_ca_file).c_str()) == CURLE_OK;
  if (!ok) return std::unexpected(std::string("curl option"));

  const CURLcode result = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Asked before the result, because write's stop also reaches us as a libcurl write error, which
  // would hide the real reason.
  if (transfer.over_limit) return std::unexpected(std::string("body over the size limit"));
  if (result != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(result)));
  return Fetched{.status = status, .body = std::move(transfer.body)};
}

}  // namespace zarn::shell::self_update
