// The request layer. The HTTP library sits behind `HttpTransport` (the curl
// client is in curl_transport.cpp) so that the request id, the log lines,
// the body cap and the code readings here are one piece of code for every
// service call. A request is checked before anything is logged: plain http
// only to 127.0.0.1, header names and values without control characters.
#include "cloud/server_requests.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "cloud/cloud_log.hpp"
#include "desktop_core/json.hpp"
#include "desktop_core/text.hpp"
#include "desktop_core/try.hpp"
#include "desktop_core/uuid.hpp"
#include "shopdesk/build_settings.hpp"

namespace zarn::cloud {

namespace {

using app::LogLevel;
using app::server_requests_target;

// Longest path piece that normalized_endpoint may log as it stands: 40 characters can pass, 41
// become ":value".
constexpr std::size_t endpoint_piece_limit = 40;
constexpr std::string_view request_id_header = "X-Request-Id";

// ASCII only and free of the locale: any other byte, such as part of a UTF-8 character, comes back
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The size test must come first, because std::equal takes no end for `b` and would read past it
// when `a` is longer.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

struct UrlParts {
  std::string_view scheme;
  std::string_view host;
  std::string_view path;
};

std::optional<UrlParts> split_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  UrlParts parts{.scheme = url.substr(0, scheme_end), .host = {}, .path = {}};
  auto rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // An '@' would put a user name before the host. Such an address is refused whole, so `host`
  // never carries one.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  const auto colon = authority.rfind(':');
  parts.host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    const auto port = authority.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), is_ascii_digit)) return std::nullopt;
  }
  if (parts.host.empty()) return std::nullopt;
  // The whole address is scanned, query included. The cast matters where char is signed: without
  // it, bytes from 0x80 up would be negative and count as control characters.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  // Query and fragment are cut off here, which keeps them out of the endpoint that
  // send_logged_request writes to the log.
  parts.path = rest.substr(0, rest.find_first_of("?#"));
  return parts;
}

// Exact comparison: "HTTPS" and "localhost" are refused. The port plays no part, since split_url
// has dropped it.
bool url_allowed(const UrlParts& url) {
  return url.scheme == "https" || (url.scheme == "http" && url.host == "127.0.0.1");
}

// Names are held to a stricter rule than values. A colon or a space would break the name off
// early; in a value only CR, LF and NUL are refused, as they could end the line or the string,
// while tabs, an empty value and non-ASCII bytes pass.
bool header_buildable(const Header& header) {
  if (header.name.empty()) return false;
  for (char c : header.name)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == ':') return false;
  for (char c : header.value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// "get" is refused, not turned into capitals.
bool method_buildable(std::string_view method) {
  return !method.empty() && std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The request id a caller supplied, if it is a usable UUID.
std::optional<std::string> supplied_request_id(const HttpRequest& request) {
  const auto value = request.header(request_id_header);
  if (!value) return std::nullopt;
  for (char c : *value)
    if (c != '\t' && (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e))
      return std::nullopt;
  // The result is the lower-case hyphenated form, so an id given in braces or in capitals is sent
  // and logged in one spelling.
  return parse_uuid(*value);
}

// The steady clock keeps a change of the system time from distorting the figure; fractions of a
// millisecond are cut off.
long long elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// One optional sign, then digits only ("+-5" is no number).
std::optional<std::int64_t> parse_signed(std::string_view text) {
  const bool signed_text = !text.empty() && (text.front() == '+' || text.front() == '-');
  const std::string_view digits = signed_text ? text.substr(1) : text;
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // std::from_chars reads a minus sign but no plus sign, so "+5" must become "5" while "-5" stays.
  // front() is valid here because the digit test has already refused empty text.
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone do not make a value: a number outside 64 bits ends here with a range error and
  // gives none.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The business code of the log line: an integer code or a string of one.
std::optional<std::int64_t> logged_business_code(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto code = reply.find("code");
  if (code == reply.end()) return std::nullopt;
  // Text codes count for the log line only. For {"code":"46102"} the log shows Some(46102), while
  // integer_code finds none and read_envelope_data answers with its general text.
  if (code->is_string()) return parse_signed(code->get_ref<const std::string&>());
  return integer_code(reply);
}

// Keeps a reply without a readable code ("None") apart from one with code 0 ("Some(0)").
std::string business_code_field(std::optional<std::int64_t> code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

std::string_view failure_outcome(TransportFailure kind) {
  switch (kind) {
    case TransportFailure::Timeout:
      return "timeout";
    case TransportFailure::ConnectFailed:
      return "connection_failed";
    default:
      return "request_failed";
  }
}

}  // namespace

// Erasing before appending leaves exactly one header of that name, at the end of the list. `name`
// must not be a view into `headers`, because the erase runs before it is copied.
void HttpRequest::set_header(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return same_name(h.name, name); });
  headers.push_back(Header{std::string(name), std::move(value)});
}

// The first match wins. The view points into this request and is good only until its headers
// change.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& h : headers)
    if (same_name(h.name, name)) return h.value;
  return std::nullopt;
}

HttpRequest make_request(std::string method, std::string url) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

HttpRequest json_request(std::string method, std::string url, const Json& body) {
  auto request = make_request(std::move(method), std::move(url));
  request.body = body.dump();
  request.set_header("Content-Type", "application/json");
  return request;
}

// Callers that arrive during the first build wait for it, and all then receive copies of the same
// result. A failure is kept like a success, so a later call does not build again; only a builder
// that throws leaves the cell open for another try.
Result<std::shared_ptr<HttpTransport>> HttpCell::get() {
  std::call_once(once_, [this] {
    value_ = builder_();
    // A null client counts as a failure too, so whoever has checked the result may dereference the
    // pointer. The builder's own error text is replaced by the fixed one.
    if (!value_ || !*value_) value_ = std::unexpected(std::string(client_build_failed_text));
  });
  return value_;
}

Result<std::shared_ptr<HttpTransport>> http_client(const Cloud& cloud) { return cloud.http->get(); }

std::string service_origin() {
  // Decided at compile time: a build without test seams never reads the environment. With them,
  // the variable is read on each call, and an empty one counts as unset.
  if constexpr (shopdesk::build::test_seams) {
    if (const char* origin = std::getenv(shopdesk::build::seam::service_origin); origin && *origin) return origin;
  }
  return std::string(shopdesk::build::service_origin);
}

Result<ServiceEndpoints> service_endpoints(std::string_view environment) {
  if (environment != production_environment) return std::unexpected(std::string(production_only_text));
  const auto origin = service_origin();
  // The user address must keep its final "/user", because account_service_base cuts exactly that
  // off to reach the neighbouring account service.
  return ServiceEndpoints{.user_base_url = origin + "/api/tool_api/user",
                          .multistore_base_url = origin + "/api/multistore_api"};
}

// The result is a view into the argument. "/api/tool_api/user" gives "/api/tool_api", while a
// trailing slash, as in "/user/", gives none.
std::optional<std::string_view> account_service_base(std::string_view user_base_url) {
  constexpr std::string_view user_suffix = "/user";
  if (!user_base_url.ends_with(user_suffix)) return std::nullopt;
  return user_base_url.substr(0, user_base_url.size() - user_suffix.size());
}

// The result is one of two addresses or an error. Only surrounding blanks and final slashes are
// forgiven; after that the text must match character for character.
Result<std::string> normalize_multistore_base(std::string_view base) {
  auto text = desktop_core::text::trim(base);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text == local_multistore_base) return std::string(text);
  // The older local address is accepted but replaced, so callers only ever see the current local
  // one.
  if (text == older_local_multistore_base) return std::string(local_multistore_base);
  if (text == service_origin() + "/api/multistore_api") return std::string(text);
  return std::unexpected(std::string(unknown_multistore_base_text));
}

// Accepts 32 bare digits, 36 characters with hyphens, and the hyphenated form in braces (38) or
// behind "urn:uuid:" (9 + 36 = 45). Braces around bare digits make 34 characters and are refused.
std::optional<std::string> parse_uuid(std::string_view text) {
  constexpr std::string_view urn = "urn:uuid:";
  // Testing the size first makes front() and back() valid on empty text and leaves exactly 36
  // characters between the braces.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  } else if (text.size() == urn.size() + 36 && same_name(text.substr(0, urn.size()), urn)) {
    text.remove_prefix(urn.size());
  }
  std::string hex;
  if (text.size() == 36) {
    if (!desktop_core::is_hyphenated_uuid(text)) return std::nullopt;
    for (char c : text)
      if (c != '-') hex.push_back(lower(c));
  } else if (text.size() == 32) {
    if (!std::all_of(text.begin(), text.end(), is_hex)) return std::nullopt;
    for (char c : text) hex.push_back(lower(c));
  } else {
    return std::nullopt;
  }
  // `hex` holds 32 digits at this point, 36 less the four hyphens or 32 as given, so the groups
  // come out as 8, 4, 4, 4 and 12.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

// Keeps fixed route words and masks whatever may be data, so log lines show the route without its
// ids: "/api/user/12345" becomes "/api/user/:value", and a UUID in the last place would give
// ":id".
std::string normalized_endpoint(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto end = path.find('/', start);
    const auto piece = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Tried before the length limit, because the "urn:uuid:" form has 45 characters and would
    // otherwise be logged as ":value".
    if (parse_uuid(piece)) {
      out += ":id";
    } else if (piece.size() > endpoint_piece_limit) {
      out += ":value";
    } else if (piece.empty()) {
    } else if (std::any_of(piece.begin(), piece.end(), is_ascii_letter) &&
               std::all_of(piece.begin(), piece.end(),
                           [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '_'; })) {
      // At least one letter is required and only letters, digits, '-' and '_' are allowed: "v2"
      // stays, while "2024", "a.b" and percent-encoded text are masked.
      out += piece;
    } else {
      out += ":value";
    }
    // Leaving before the slash is added keeps the shape of the path: "/a/" splits into "", "a" and
    // "" and comes out as "/a/", while "/a" gains no slash at its end.
    if (end == std::string_view::npos) break;
    out += '/';
    start = end + 1;
  }
  return out;
}

// Logs the request, then the outcome if sending failed or the status is outside 200 to 299. For a
// good status the response line is left to read_logged_response, so a caller that skips it leaves
// the request without one. An HTTP error status is still returned as a value; only a transport
// failure is an error.
shell::Result<LoggedResponse, TransportError> send_logged_request(HttpTransport& client, HttpRequest request) {
  const auto url = split_url(request.url);
  if (!url || !url_allowed(*url) || !method_buildable(request.method) ||
      !std::all_of(request.headers.begin(), request.headers.end(), header_buildable)) {
    // This line carries no part of the request, since its address, method or headers have just
    // failed the checks.
    cloud_log(server_requests_target, LogLevel::Warn, "event=http_request direction=desktop_to_server stage=build_failed");
    return std::unexpected(TransportError{TransportFailure::BuildFailed, "request could not be built"});
  }
  auto id = supplied_request_id(request);
  // Method and endpoint are copied in, so the later response line can be written after the request
  // itself is gone.
  LoggedResponse logged{.response = {},
                        .request_id = id ? std::move(*id) : desktop_core::new_uuid_v4_text(),
                        .method = request.method,
                        .endpoint = normalized_endpoint(url->path),
                        .start = {}};
  // Set even when the caller supplied an id: the normalised form, or a fresh id in place of an
  // unusable one, must be the same in the header and in the log.
  request.set_header(request_id_header, logged.request_id);
  // Taken before the request line is written and carried in the result, so the time logged by
  // read_logged_response also covers parsing the body.
  logged.start = std::chrono::steady_clock::now();
  cloud_log(server_requests_target, LogLevel::Info,
            fmt::format("event=http_request direction=desktop_to_server request_id={} method={} endpoint={}",
                        logged.request_id, logged.method, logged.endpoint));
  auto sent = client.send(request);
  if (!sent) {
    cloud_log(server_requests_target, LogLevel::Warn,
              fmt::format("event=http_response direction=server_to_desktop request_id={} method={} endpoint={} "
                          "outcome={} elapsed_ms={}",
                          logged.request_id, logged.method, logged.endpoint, failure_outcome(sent.error().kind),
                          elapsed_ms(logged.start)));
    return std::unexpected(std::move(sent).error());
  }
  logged.response = std::move(*sent);
  const long status = logged.response.status;
  if (status < 200 || status > 299)
    cloud_log(server_requests_target, LogLevel::Warn,
              fmt::format("event=http_response direction=server_to_desktop request_id={} method={} endpoint={} "
                          "http_status={} outcome=http_error elapsed_ms={}",
                          logged.request_id, logged.method, logged.endpoint, status, elapsed_ms(logged.start)));
  return logged;
}

Result<Json> read_logged_response(const LoggedResponse& logged) {
  const auto& response = logged.response;
  // No log line here, because send_logged_request has already written one for this status.
  if (response.status < 200 || response.status > 299) return std::unexpected(std::string(http_failed_text));
  Result<Json> value = std::unexpected(std::string());
  // A body that broke off is reported as unreadable before its size or content is looked at, as a
  // partial body would say nothing reliable about either.
  if (response.body_read_failed) {
    value = std::unexpected(std::string(body_unreadable_text));
  } else if (response.body_over_limit || response.body.size() > reply_body_limit) {
    // Either sign is enough, the transport's flag or the size itself. A body of exactly 1,048,576
    // bytes is still read; one byte more is refused.
    value = std::unexpected(std::string(body_too_large_text));
  } else {
    auto parsed = desktop_core::json::parse_ordered(response.body, {.skip_byte_order_mark = true});
    if (!parsed) {
      value = std::unexpected(std::string(body_not_json_text));
    } else {
      value = std::move(*parsed);
    }
  }
  const auto code = value ? logged_business_code(*value) : std::nullopt;
  std::string_view outcome = "received";
  LogLevel level = LogLevel::Info;
  if (!value) {
    outcome = "invalid_response";
    level = LogLevel::Warn;
  } else if (code && *code != 0) {
    // The code changes only the log line. The JSON is returned all the same, so callers must test
    // the code themselves.
    outcome = "business_error";
    level = LogLevel::Warn;
  }
  cloud_log(server_requests_target, level,
            fmt::format("event=http_response direction=server_to_desktop request_id={} method={} endpoint={} "
                        "http_status={} business_code={} outcome={} elapsed_ms={}",
                        logged.request_id, logged.method, logged.endpoint, response.status, business_code_field(code),
                        outcome, elapsed_ms(logged.start)));
  return value;
}

// Every transport failure, a timeout or a refused request included, ends in one text here. A
// caller that must tell them apart uses send_logged_request, as send_check_request does.
Result<Json> send_and_read_json(HttpTransport& client, HttpRequest request) {
  auto logged = send_logged_request(client, std::move(request));
  if (!logged) return std::unexpected(std::string(transport_failed_text));
  return read_logged_response(*logged);
}

std::optional<std::int64_t> integer_code(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto code = reply.find("code");
  if (code == reply.end()) return std::nullopt;
  // Unsigned values are taken first, because one above the signed maximum would turn into a
  // different number when converted; it gives none instead.
  if (code->is_number_unsigned()) {
    const auto value = code->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  // A number with a fraction part is no integer to the JSON library, so a code of 0.0 gives none
  // and does not count as success.
  if (code->is_number_integer()) return code->get<std::int64_t>();
  return std::nullopt;
}

Result<Json> read_envelope_data(const Json& reply) {
  struct CodeText {
    std::int64_t code;
    std::string_view text;
  };
  static constexpr std::array<CodeText, 10> texts = {{
      {400, "服务未接受配置，请检查名称、店铺、范围和触发时间。"},
      {20004, "工具箱登录已失效，请退出后重新登录。"},
      {46102, "设备授权已失效，请重新授权。"},
      {46103, "所选店铺未授权或未关联当前设备的浏览器。"},
      {46104, "当前账号已达店铺绑定上限。"},
      {46105, "规则已变更或无权访问，请刷新后重试。"},
      {46107, "执行设备状态已变更或任务尚未收口，请刷新后重试。"},
      {46108, "名称已存在，请更换。"},
      {46109, "没有未来的触发时间，请编辑规则后再启用。"},
      {46112, "请重新登录工具箱以恢复本机授权。"},
  }};
  const auto code = integer_code(reply);
  // An empty optional never equals 0, so a reply that is no object or has no integer code goes on
  // to the failure texts, and find() below runs on objects only.
  if (code == 0) {
    const auto data = reply.find("data");
    // Success without `data` is not an error: the caller receives JSON null and must allow for it.
    return data == reply.end() ? Json(nullptr) : *data;
  }
  // These are codes from the reply body, not HTTP statuses, so 400 here came with a good status. A
  // code outside the table, such as 46106, gets the general text.
  for (const auto& row : texts)
    if (code == row.code) return std::unexpected(std::string(row.text));
  return std::unexpected(std::string(envelope_failed_text));
}

Result<Json> send_and_read_envelope(HttpTransport& client, HttpRequest request) {
  ZARN_TRY(reply, send_and_read_json(client, std::move(request)));
  return read_envelope_data(reply);
}

// Wider than read_envelope_data, which takes 0 alone as success.
bool is_success_code(const Json& reply) {
  const auto code = integer_code(reply);
  return code == 0 || code == 200;
}

std::optional<std::string> reply_user_id(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return std::nullopt;
  const auto user = data->find("userId");
  if (user == data->end()) return std::nullopt;
  std::string text;
  // Unsigned numbers are read in their own type, so ids above the signed 64-bit maximum survive.
  if (user->is_number_unsigned()) {
    text = std::to_string(user->get<std::uint64_t>());
  } else if (user->is_number_integer()) {
    const auto value = user->get<std::int64_t>();
    if (value <= 0) return std::nullopt;
    text = std::to_string(value);
  } else if (user->is_string()) {
    text = user->get<std::string>();
  } else {
    return std::nullopt;
  }
  std::string_view digits = text;
  // std::from_chars takes no plus sign, so one is removed; the digit test then refuses a second
  // sign, a minus or a blank.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_ascii_digit)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value == 0) return std::nullopt;
  // Printing the parsed number gives each id one spelling: "007" and "+7" both become "7". Zero
  // and values beyond 64 unsigned bits were refused above.
  return std::to_string(value);
}

CheckResult send_check_request(HttpTransport& client, HttpRequest request) {
  auto logged = send_logged_request(client, std::move(request));
  if (!logged)
    return logged.error().kind == TransportFailure::Timeout ? LoginCheckStatus::Timeout
                                                            : LoginCheckStatus::TransportFailed;
  const long status = logged->response.status;
  // Tested before reading, because read_logged_response would report a bad status as a plain text
  // error that looks like an invalid body.
  if (status < 200 || status > 299) return LoginCheckStatus::HttpFailure;
  auto value = read_logged_response(*logged);
  // With the status settled, an error can only come from the body. A business code is not judged
  // here; the caller finds it in the returned JSON.
  if (!value) return LoginCheckStatus::InvalidResponse;
  return std::move(*value);
}

}  // namespace zarn::cloud
