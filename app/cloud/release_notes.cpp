// Release notes and the service check. Both go to the production multistore
// service without a token, whoever is signed in; the check keeps its own
// request id so the answer points at its lines in the request log.
#include "cloud/release_notes.hpp"

#include <cstdlib>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "desktop_core/try.hpp"
#include "desktop_core/uuid.hpp"
#include "shopdesk/build_settings.hpp"

namespace zarn::cloud {

namespace {

// check_service reports this reply code as Restricted, apart from the other non-zero codes, which
// stay Invalid.
constexpr std::int64_t code_restricted = 20004;
constexpr std::string_view release_notes_path = "/v1/temu-multistore/desktop-release-notes";
constexpr std::string_view test_package_path = "/qtrp-plugin/Temu全托-Valtmoren跨境工具箱-无需解压-测试包";

// Missing data and data that does not read as a page both give nullopt; read_release_page turns
// that into an error text, check_service into a status.
std::optional<model::ReleasePage> page_of(const Json& reply) {
  const auto data = reply.find("data");
  if (data == reply.end()) return std::nullopt;
  auto page = model::read_release_page(desktop_core::json::Value(*data));
  if (!page) return std::nullopt;
  return std::move(*page);
}

// Accepts plain decimal digits without a leading zero, up to 65535: "0" and "65535" pass, "", "01"
// and "65536" fail. A number too long for unsigned makes from_chars report an error and fails as
// well.
bool version_part(std::string_view part) {
  if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  if (part.size() > 1 && part.front() == '0') return false;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  return error == std::errc() && end == part.data() + part.size() && value <= max_release_version_part;
}

// Percent-encodes what a URL path may not carry as it is (non-ASCII bytes,
// spaces and controls), as a URL parser does for a path.
std::string encode_path(std::string_view path) {
  // Works byte by byte, so "全" becomes %E5%85%A8. '/' stays as it is, and so does '%', which keeps
  // text that is already encoded from being encoded twice.
  std::string out;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '#' || c == '?' || c == '{' ||
        c == '}')
      out += fmt::format("%{:02X}", c);
    else
      out.push_back(ch);
  }
  return out;
}

}  // namespace

// Builds the request and sends nothing. The client is asked for and dropped, so one that cannot be
// built fails here first.
Result<HttpRequest> fetch_release_notes(const Cloud& cloud, std::uint32_t page) {
  ZARN_TRY(client, http_client(cloud));
  (void)client;
  ZARN_TRY(endpoints, service_endpoints(production_environment));
  return make_request("GET", fmt::format("{}{}?page={}", endpoints.multistore_base_url, release_notes_path, page));
}

Result<model::ReleasePage> read_release_page(const Cloud& cloud, std::uint32_t page) {
  ZARN_TRY(request, fetch_release_notes(cloud, page));
  ZARN_TRY(client, http_client(cloud));
  auto reply = send_and_read_json(*client, std::move(request));
  // A failed request and a refusing envelope share one text; a good envelope with an unreadable
  // page gets the other one below.
  if (!reply || !read_envelope_data(*reply)) return std::unexpected(std::string(release_notes_unavailable_text));
  auto notes = page_of(*reply);
  if (!notes) return std::unexpected(std::string(release_notes_invalid_text));
  return std::move(*notes);
}

Result<model::ServiceCheck> check_service(const Cloud& cloud) {
  // Invalid is the starting value and stands for whatever no later branch names: an unreadable
  // reply, an unexpected code, or code 0 without a valid page.
  model::ServiceCheck check{.request_id = desktop_core::new_uuid_v4_text(), .status = model::ServiceCheckStatus::Invalid};
  ZARN_TRY(request, fetch_release_notes(cloud, 1));
  ZARN_TRY(client, http_client(cloud));
  request.set_header("x-request-id", check.request_id);
  auto logged = send_logged_request(*client, std::move(request));
  if (!logged) {
    check.status = model::ServiceCheckStatus::Unreachable;
    return check;
  }
  // Tested before the body is read, so a 500 with a well-formed JSON reply is still HttpError.
  if (logged->response.status < 200 || logged->response.status > 299) {
    check.status = model::ServiceCheckStatus::HttpError;
    return check;
  }
  auto reply = read_logged_response(*logged);
  if (!reply) return check;
  const auto code = integer_code(*reply);
  if (code == code_restricted) {
    check.status = model::ServiceCheckStatus::Restricted;
  } else if (code == 0 && page_of(*reply)) {
    check.status = model::ServiceCheckStatus::Available;
  }
  return check;
}

std::optional<std::string> parse_release_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (text.size() > max_release_version_bytes || std::count(text.begin(), text.end(), '.') != 2) return std::nullopt;
  const auto first = text.find('.');
  const auto second = text.find('.', first + 1);
  // For "1.20.3" the dots are at 1 and 4, so the middle part is the 2 characters from index 2. The
  // dot count above guarantees that both were found.
  if (!version_part(text.substr(0, first)) || !version_part(text.substr(first + 1, second - first - 1)) ||
      !version_part(text.substr(second + 1)))
    return std::nullopt;
  return std::string(text);
}

std::optional<std::pair<std::string, std::string>> package_version_url(std::string_view text) {
  auto version = parse_release_version(text);
  if (!version) return std::nullopt;
  std::string origin(shopdesk::build::download_origin);
  // Test builds: the fake cloud stands in for the download host.
  if constexpr (shopdesk::build::test_seams) {
    // An unset or empty variable keeps the build's own origin.
    if (const char* test_origin = std::getenv(shopdesk::build::seam::download_origin); test_origin && *test_origin)
      origin = test_origin;
  }
  // The version holds just digits and dots, so it needs no encoding; its 'v' is put back here. The
  // URL is built before the version is moved into the pair.
  auto url = origin + encode_path(test_package_path) + "v" + *version + ".zip";
  return std::make_pair(std::move(*version), std::move(url));
}

}  // namespace zarn::cloud
