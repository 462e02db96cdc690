// The self-update's GET over the platform's HTTP exchange (WinHTTP in the
// Windows build), with the request layer's settings.
#include <fmt/format.h>

#include "platform/http_client.hpp"
#include "release_package/version.hpp"
#include "shell/download_address.hpp"
#include "shell/self_update/transfer.hpp"

namespace zarn::shell::self_update {

std::expected<Fetched, std::string> fetch(const std::string& url, std::uint64_t limit,
                                          std::chrono::milliseconds timeout, const Updater::ChunkFn* chunk) {
  if (!download_address_allowed(url)) return std::unexpected(fmt::format("address not allowed: {}", url));
  platform::http::Request request{.method = "GET",
                                  .url = url,
                                  .headers = {},
                                  .body = std::nullopt,
                                  // No time-out of its own: the cap still ends it.
                                  .total_timeout = timeout.count() > 0 ? timeout : std::chrono::hours(24 * 365),
                                  .connect_timeout = connect_timeout};
  Fetched fetched;
  std::optional<std::uint64_t> total;
  bool over_limit = false;
  const auto on_head = [&](const platform::http::Head& head) {
    fetched.status = head.status;
    for (const auto& header : head.headers) {
      std::string name = header.name;
      for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (name == "content-length") total = release_package::digits_value(header.value);
    }
  };
  const auto on_body = [&](std::span<const std::uint8_t> piece) {
    if ((total && *total > limit) || fetched.body.size() + piece.size() > limit) {
      over_limit = true;
      return false;
    }
    fetched.body.insert(fetched.body.end(), piece.begin(), piece.end());
    // An error page is no package: it is not reported as progress.
    const bool success = fetched.status >= 200 && fetched.status <= 299;
    if (success && chunk && *chunk) (*chunk)(piece.size(), total);
    return true;
  };
  auto head = platform::http::exchange(request, on_head, on_body);
  if (over_limit) return std::unexpected(std::string("body over the size limit"));
  if (!head) return std::unexpected(head.error().detail);
  return fetched;
}

}  // namespace zarn::shell::self_update
