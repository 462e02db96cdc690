// One blocking HTTP exchange, for the Windows build (WinHTTP); the Linux
// build uses libcurl directly. TLS verification is always on; redirects are
// never followed (a 3xx comes back as it is); no header of the client's own
// is added, a user agent included. The exchange ends, whatever it is doing,
// once `total_timeout` has passed since it began.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // in capitals
  std::string url;     // http or https
  std::vector<Header> headers;
  std::optional<std::string> body;
  std::chrono::milliseconds total_timeout{10'000};
  std::chrono::milliseconds connect_timeout{3'000};
};

struct Head {
  long status = 0;
  std::vector<Header> headers;  // as received, in order
};

enum class Failure : std::uint8_t { Build, Timeout, Connect, Other };

struct Error {
  Failure kind = Failure::Other;
  std::string detail;
  bool head_arrived = false;  // the failure came while the body was read
};

// `on_head` runs once, when the status and headers have arrived; `on_body`
// for each piece of the body, in order, until it answers false, which ends
// the exchange without an error.
using HeadFn = std::function<void(const Head&)>;
using BodyFn = std::function<bool(std::span<const std::uint8_t>)>;

std::expected<Head, Error> exchange(const Request& request, const HeadFn& on_head, const BodyFn& on_body);

}  // namespace platform::http
