// The HTTP exchange on WinHTTP. WinHTTP has a time-out per operation, not
// per exchange: each step gets what is left of the total, so an exchange
// never runs past it however slowly the bytes come. One session handle for
// the process keeps connections for reuse; it is opened without a user
// agent, with the redirect policy "never".
#include "platform/http_client.hpp"

#include <algorithm>

#include "win.hpp"
// After windows.h, which it relies on.
#include <winhttp.h>

namespace platform::http {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one WinHTTP handle, so every early return in exchange closes what was opened. A null handle
// marks a failed open and is not closed. Copying is disabled because two owners would close the
// same handle twice.
class Handle {
 public:
  explicit Handle(HINTERNET handle = nullptr) noexcept : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (handle_ != nullptr) ::WinHttpCloseHandle(handle_);
  }
  HINTERNET get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }

 private:
  HINTERNET handle_;
};

HINTERNET session() {
  // The initializer runs once, even when several threads make the first call together. The handle
  // is not closed here and lives as long as the process.
  static const HINTERNET shared = [] {
    HINTERNET opened = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0);
    if (opened != nullptr) {
      // With this policy a 302 reaches the caller as an ordinary head with its Location header,
      // instead of WinHTTP requesting the new address itself.
      DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
      ::WinHttpSetOption(opened, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    }
    return opened;
  }();
  return shared;
}

// WSAETIMEDOUT: what Wine's WinHTTP reports when the wait for the response
// runs out, where Windows reports ERROR_WINHTTP_TIMEOUT.
constexpr DWORD socket_timed_out = 10060;

// Codes not listed here stay Failure::Other, with the number kept in the text. head_arrived tells
// the caller whether the status and headers were already in when the exchange failed.
Error error_of(DWORD code, bool head_arrived = false) {
  Failure kind = Failure::Other;
  if (code == ERROR_WINHTTP_TIMEOUT || code == socket_timed_out) kind = Failure::Timeout;
  else if (code == ERROR_WINHTTP_CANNOT_CONNECT || code == ERROR_WINHTTP_NAME_NOT_RESOLVED) kind = Failure::Connect;
  else if (code == ERROR_WINHTTP_INVALID_URL || code == ERROR_WINHTTP_UNRECOGNIZED_SCHEME) kind = Failure::Build;
  return Error{kind, "WinHTTP error " + std::to_string(code), head_arrived};
}

// Call it directly after the failing call, before another API call overwrites the thread's error
// code. In a return statement it runs before the Handle destructors, so closing handles cannot
// change the code.
Error last_error_of(bool head_arrived = false) { return error_of(::GetLastError(), head_arrived); }

// What is left of the exchange, at least 1 ms (0 would mean "no limit").
int remaining_ms(Clock::time_point deadline) {
  // The cast drops fractions: 0.7 ms left becomes 0 and is raised to 1, as is a deadline already
  // 40 ms past. The upper bound keeps the cast to int in range.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, 0x7FFFFFFF));
}

// The wait for the response's headers has a limit of its own (the receive
// time-out bounds each read only): unset, a server that never answers, or
// answers one byte at a time, holds WinHttpReceiveResponse past the total.
bool set_step_timeouts(HINTERNET request, Clock::time_point deadline, int connect_ms) {
  const int left = remaining_ms(deadline);
  DWORD headers_ms = static_cast<DWORD>(left);
  // The order is resolve, connect, send, receive. With 3000 ms left, a connect limit of 5000
  // shrinks to 3000; with 30000 left it stays 5000.
  return ::WinHttpSetTimeouts(request, left, std::min(connect_ms, left), left, left) != FALSE &&
         ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headers_ms, sizeof headers_ms) != FALSE;
}

// Keeps the order and repeats of the headers: two Set-Cookie lines give two entries.
std::vector<Header> parse_headers(std::wstring_view raw) {
  std::vector<Header> headers;
  const std::string text = win::narrow(raw);
  std::string_view rest(text);
  bool status_line = true;
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const auto line = rest.substr(0, end);
    // The last line may lack its CRLF; emptying rest then ends the loop, where npos + 2 would wrap
    // round to 1.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (status_line) {
      status_line = false;
      continue;
    }
    // Only the first colon splits, so "Host: a:80" gives "Host" and "a:80". Lines without a colon,
    // such as the blank one ending the block, are dropped.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
  }
  return headers;
}

}  // namespace

// Blocks until the exchange ends and runs both callbacks on the calling thread, on_head before any
// on_body. A 404 or 500 is a Head, not an Error.
std::expected<Head, Error> exchange(const Request& request, const HeadFn& on_head, const BodyFn& on_body) {
  // Time spent inside the callbacks counts against this deadline too.
  const auto deadline = Clock::now() + request.total_timeout;
  const int connect_ms = static_cast<int>(request.connect_timeout.count());
  if (session() == nullptr) return std::unexpected(last_error_of());

  const std::wstring url = win::widen(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks for a pointer into url instead of a copy. The pieces
  // are not null-terminated, hence the copies by length below; "/a?b=1" comes back as "/a" and
  // "?b=1".
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
    return std::unexpected(Error{Failure::Build, "invalid address", false});
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
    return std::unexpected(Error{Failure::Build, "scheme not allowed", false});
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.empty()) target = L"/";

  Handle connection(::WinHttpConnect(session(), host.c_str(), parts.nPort, 0));
  if (!connection) return std::unexpected(last_error_of());
  const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  Handle handle(::WinHttpOpenRequest(connection.get(), win::widen(request.method).c_str(), target.c_str(), nullptr,
                                     WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!handle) return std::unexpected(last_error_of());
  // No cookies or authentication of WinHTTP's own.
  DWORD disable = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
  ::WinHttpSetOption(handle.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);

  std::wstring header_block;
  for (const auto& header : request.headers) header_block += win::widen(header.name + ": " + header.value + "\r\n");
  if (!header_block.empty() &&
      !::WinHttpAddRequestHeaders(handle.get(), header_block.c_str(), static_cast<DWORD>(header_block.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
    return std::unexpected(Error{Failure::Build, "header refused", false});

  if (!set_step_timeouts(handle.get(), deadline, connect_ms)) return std::unexpected(last_error_of());
  // WinHTTP reads the body from the caller's string without copying it, so request must stay
  // unchanged during the exchange.
  const std::string* body = request.body ? &*request.body : nullptr;
  const DWORD body_size = body != nullptr ? static_cast<DWORD>(body->size()) : 0;
  if (!::WinHttpSendRequest(handle.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            body != nullptr ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA, body_size,
                            body_size, 0))
    return std::unexpected(last_error_of());
  // Sending has used up time, so the limits are set afresh: of 10 s, a 4 s send leaves 6 s for the
  // headers.
  if (!set_step_timeouts(handle.get(), deadline, connect_ms) || !::WinHttpReceiveResponse(handle.get(), nullptr))
    return std::unexpected(last_error_of());

  Head head;
  DWORD status = 0;
  DWORD status_size = sizeof status;
  if (!::WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX))
    return std::unexpected(last_error_of());
  head.status = static_cast<long>(status);
  // This query has no buffer and is expected to fail; it only fetches the size in bytes. If the
  // size stays 0, the head goes on without headers.
  DWORD raw_size = 0;
  ::WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &raw_size,
                        WINHTTP_NO_HEADER_INDEX);
  if (raw_size > 0) {
    std::wstring raw(raw_size / sizeof(wchar_t) + 1, L'\0');
    if (::WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                              &raw_size, WINHTTP_NO_HEADER_INDEX)) {
      // On success the size excludes the terminator: 398 bytes leave 199 characters.
      raw.resize(raw_size / sizeof(wchar_t));
      head.headers = parse_headers(raw);
    }
  }
  if (on_head) on_head(head);

  if (request.method == "HEAD") return head;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    // Without this check the 1 ms floor in remaining_ms would let a steadily sending server keep
    // the loop going past the deadline.
    if (Clock::now() >= deadline) return std::unexpected(error_of(ERROR_WINHTTP_TIMEOUT, true));
    if (!set_step_timeouts(handle.get(), deadline, connect_ms)) return std::unexpected(last_error_of(true));
    DWORD got = 0;
    if (!::WinHttpReadData(handle.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got))
      return std::unexpected(last_error_of(true));
    if (got == 0) break;
    // The buffer is reused, so the span holds only during the call. Returning false stops reading,
    // yet the exchange still succeeds with its head.
    if (on_body && !on_body(std::span<const std::uint8_t>(buffer.data(), got))) break;
  }
  return head;
}

}  // namespace platform::http
