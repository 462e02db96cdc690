// The request layer's client over the platform's HTTP exchange (WinHTTP in
// the Windows build): the same settings as the libcurl client of the Linux
// build (10 s in all, 3 s to connect, no redirects, no user agent, TLS
// verification on) and the same body cap, kept up to one byte past the
// limit, where the exchange stops.
#include "cloud/server_requests.hpp"
#include "platform/http_client.hpp"

namespace zarn::cloud {

namespace {

TransportFailure failure_of(platform::http::Failure kind) {
  switch (kind) {
    case platform::http::Failure::Build: return TransportFailure::BuildFailed;
    case platform::http::Failure::Timeout: return TransportFailure::Timeout;
    case platform::http::Failure::Connect: return TransportFailure::ConnectFailed;
    case platform::http::Failure::Other: break;
  }
  return TransportFailure::RequestFailed;
}

class PlatformTransport final : public HttpTransport {
 public:
  shell::Result<HttpResponse, TransportError> send(const HttpRequest& request) override {
    platform::http::Request exchange{.method = request.method,
                                     .url = request.url,
                                     .headers = {},
                                     .body = request.body,
                                     .total_timeout = request_timeout,
                                     .connect_timeout = connect_timeout};
    for (const auto& header : request.headers) exchange.headers.push_back({header.name, header.value});
    HttpResponse response;
    const auto on_head = [&](const platform::http::Head& head) {
      response.status = head.status;
      for (const auto& header : head.headers) response.headers.push_back(Header{header.name, header.value});
    };
    const auto on_body = [&](std::span<const std::uint8_t> piece) {
      const std::size_t room = reply_body_limit + 1 - response.body.size();
      response.body.append(reinterpret_cast<const char*>(piece.data()), std::min(piece.size(), room));
      if (response.body.size() > reply_body_limit) {
        response.body_over_limit = true;
        return false;
      }
      return true;
    };
    auto head = platform::http::exchange(exchange, on_head, on_body);
    if (!head) {
      // The head arrived; the body broke off.
      if (!head.error().head_arrived) return std::unexpected(TransportError{failure_of(head.error().kind), head.error().detail});
      response.body_read_failed = true;
      return response;
    }
    response.status = head->status;
    return response;
  }
};

}  // namespace

Result<std::shared_ptr<HttpTransport>> build_http_client() { return std::make_shared<PlatformTransport>(); }

}  // namespace zarn::cloud
