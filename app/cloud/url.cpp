// Address parsing over libcurl's URL API. curl drops an empty query and
// keeps an explicit default port, where the portal checks need the other
// way round; both are settled here from the text itself so no caller has
// to know curl's habits.
#include "cloud/url.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>

namespace zarn::cloud {

namespace {

struct UrlHandleFree {
  void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};

std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool plain_text(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f || c == '\\') return false;
  }
  return true;
}

}  // namespace

std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::text() const {
  std::string out = scheme + "://";
  if (!user.empty() || !password.empty()) {
    out += user;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse_url(std::string_view text) {
  // Blanks, controls and backslashes are read differently by browsers and
  // curl; an address carrying them is no address here.
  if (text.empty() || !plain_text(text)) return std::nullopt;
  std::unique_ptr<CURLU, UrlHandleFree> handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string owned(text);
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  Url url;
  auto scheme = part(handle.get(), CURLUPART_SCHEME);
  auto host = part(handle.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  url.scheme = lower(std::move(*scheme));
  url.host = lower(std::move(*host));
  url.user = part(handle.get(), CURLUPART_USER).value_or("");
  url.password = part(handle.get(), CURLUPART_PASSWORD).value_or("");
  if (auto port = part(handle.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) {
    std::uint16_t number = 0;
    const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), number);
    if (error != std::errc() || end != port->data() + port->size()) return std::nullopt;
    url.port = number;
  }
  url.path = part(handle.get(), CURLUPART_PATH).value_or("/");
  if (url.path.empty()) url.path = "/";
  const auto hash = owned.find('#');
  if (hash != std::string::npos) url.fragment = owned.substr(hash + 1);
  const auto mark = owned.find('?');
  if (mark != std::string::npos && mark < hash) url.query = part(handle.get(), CURLUPART_QUERY).value_or("");
  return url;
}

std::string percent_encode(std::string_view text) {
  if (text.empty()) return {};  // curl reads a zero length as "up to the NUL"
  const std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())), &curl_free);
  return escaped ? std::string(escaped.get()) : std::string();
}

std::string query_string(const std::vector<QueryPair>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    out.push_back(out.empty() ? '?' : '&');
    out += percent_encode(name);
    out.push_back('=');
    out += percent_encode(value);
  }
  return out;
}

}  // namespace zarn::cloud
