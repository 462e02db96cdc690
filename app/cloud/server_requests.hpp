// The request layer every call to the two cloud services goes through: one
// shared HTTP client (built on first use), the request id, the request and
// response log lines with a normalised endpoint, the capped JSON read, the
// business codes and the envelope code table, and the sign-in environment's
// base URLs. Everything is blocking; callers run on the blocking pool or the
// dispatch worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cloud/cloud.hpp"
#include "shell/shell.hpp"

namespace zarn::cloud {

using Json = shell::Json;

inline constexpr std::size_t reply_body_limit = 1'048'576;
inline constexpr std::chrono::seconds request_timeout{10};
inline constexpr std::chrono::seconds connect_timeout{3};

inline constexpr std::string_view client_build_failed_text = "无法建立服务连接。";
inline constexpr std::string_view production_only_text = "此正式版仅连接正式服务。";
inline constexpr std::string_view unknown_multistore_base_text = "请选择本机开发服务或正式多店管理服务。";
inline constexpr std::string_view transport_failed_text = "服务连接失败或超时，请检查网络并刷新确认操作结果。";
inline constexpr std::string_view http_failed_text = "服务请求失败，请确认配置和网关。";
inline constexpr std::string_view body_unreadable_text = "无法读取服务响应。";
inline constexpr std::string_view body_too_large_text = "服务响应超过限制。";
inline constexpr std::string_view body_not_json_text = "服务响应格式无效。";
inline constexpr std::string_view envelope_failed_text = "授权请求失败，请重新授权并检查服务日志。";

inline constexpr std::string_view production_environment = "production";
inline constexpr std::string_view local_multistore_base = "http://127.0.0.1:6001/api/multistore_api";
inline constexpr std::string_view older_local_multistore_base = "http://127.0.0.1:8098/multistore_api";

struct Header {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;  // in capitals
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;

  // Replaces every header of that name (names compare without case).
  void set_header(std::string_view name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;
};

HttpRequest make_request(std::string method, std::string url);
// A JSON request body with its content type.
HttpRequest json_request(std::string method, std::string url, const Json& body);

struct HttpResponse {
  long status = 0;
  std::vector<Header> headers;
  std::string body;  // at most reply_body_limit + 1 bytes
  bool body_over_limit = false;
  bool body_read_failed = false;
};

enum class TransportFailure : std::uint8_t { BuildFailed, Timeout, ConnectFailed, RequestFailed };

struct TransportError {
  TransportFailure kind;
  std::string detail;
};

// The seam between the layer and the HTTP library.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual shell::Result<HttpResponse, TransportError> send(const HttpRequest& request) = 0;
};

// The shared client cell of `Cloud`: filled once, with the client or the
// failure text, never emptied.
class HttpCell {
 public:
  using Builder = std::function<Result<std::shared_ptr<HttpTransport>>()>;
  explicit HttpCell(Builder builder) : builder_(std::move(builder)) {}
  Result<std::shared_ptr<HttpTransport>> get();

 private:
  Builder builder_;
  std::once_flag once_;
  Result<std::shared_ptr<HttpTransport>> value_ = std::unexpected(std::string());
};

// The libcurl client: 10 s in total, 3 s to connect, no redirects, TLS
// verification on.
Result<std::shared_ptr<HttpTransport>> build_http_client();

Result<std::shared_ptr<HttpTransport>> http_client(const Cloud& cloud);

struct ServiceEndpoints {
  std::string user_base_url;
  std::string multistore_base_url;
};

// The origin of the two services: the built-in one; in test builds the
// environment variable SHOPDESK_TEST_SERVICE_ORIGIN replaces it.
std::string service_origin();
Result<ServiceEndpoints> service_endpoints(std::string_view environment);
// The account service beside a user-service address: the address without
// its final "/user"; none when it does not end so.
std::optional<std::string_view> account_service_base(std::string_view user_base_url);
Result<std::string> normalize_multistore_base(std::string_view base);

// Lower-case hyphenated form of a UUID in any usual textual form.
std::optional<std::string> parse_uuid(std::string_view text);
std::string normalized_endpoint(std::string_view path);

struct LoggedResponse {
  HttpResponse response;
  std::string request_id;
  std::string method;
  std::string endpoint;
  std::chrono::steady_clock::time_point start;
};

shell::Result<LoggedResponse, TransportError> send_logged_request(HttpTransport& client, HttpRequest request);
Result<Json> read_logged_response(const LoggedResponse& logged);
Result<Json> send_and_read_json(HttpTransport& client, HttpRequest request);
Result<Json> read_envelope_data(const Json& reply);
Result<Json> send_and_read_envelope(HttpTransport& client, HttpRequest request);

// The reply's `code` as a JSON integer, when it is one that fits 64 bits.
std::optional<std::int64_t> integer_code(const Json& reply);
// Business codes that several services answer alike: the toolbox token is
// no longer accepted (the sign-in has expired); the device token is
// rejected; the device token must be renewed before the request is sent
// again.
inline constexpr std::int64_t code_token_refused = 20004;
inline constexpr std::int64_t code_device_rejected = 46102;
inline constexpr std::int64_t code_device_renew = 46112;
bool is_success_code(const Json& reply);
std::optional<std::string> reply_user_id(const Json& reply);

using CheckResult = std::variant<Json, LoginCheckStatus>;
CheckResult send_check_request(HttpTransport& client, HttpRequest request);

}  // namespace zarn::cloud
