// What the fake of the Linux build and the client of the Windows build
// share: the replies, the journal's reader, and the script and journal as
// JSON for the control API, the factory and that client. Bodies travel as
// hex as well: a JSON text holds UTF-8 only, and a reply may be an archive
// or a request a photo.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "fake_cloud.hpp"

namespace fake_cloud {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

Reply reply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply delayed(Reply r, std::chrono::milliseconds delay) {
  r.delay = delay;
  return r;
}

Reply json(const nlohmann::ordered_json& body) { return reply(200, body.dump()); }

Reply html(int status) {
  Reply r = reply(status, "<html><body><h1>" + std::to_string(status) + "</h1></body></html>");
  r.content_type = "text/html";
  if (status >= 300 && status < 400) r.headers.emplace_back("Location", "/elsewhere");
  return r;
}

Reply json_of_size(std::size_t size) {
  const std::string head = R"({"code":0,"data":")";
  const std::string tail = R"("})";
  std::string body = head + std::string(size - head.size() - tail.size(), 'a') + tail;
  return reply(200, std::move(body));
}

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return v;
  return {};
}

std::vector<Request> FakeCloud::requests_to(std::string_view path) const {
  std::vector<Request> out;
  for (auto& r : journal())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}

namespace {

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  throw std::invalid_argument("fake cloud: not a hex body");
}

std::string from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("fake cloud: hex body of odd length");
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out += static_cast<char>((hex_digit(hex[i]) << 4) | hex_digit(hex[i + 1]));
  return out;
}

}  // namespace

std::string dump_journal(const std::vector<Request>& journal) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : journal) out.push_back(request_to_json(r));
  // Bytes that are no UTF-8 show as U+FFFD in "body"; "bodyHex" has them all.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

nlohmann::json pairs_to_json(const std::vector<std::pair<std::string, std::string>>& pairs) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [k, v] : pairs) out.push_back({k, v});
  return out;
}

std::vector<std::pair<std::string, std::string>> pairs_from_json(const nlohmann::json& j) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& pair : j) out.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
  return out;
}

}  // namespace

nlohmann::json reply_to_json(const Reply& r) {
  return {{"status", r.status},
          {"bodyHex", to_hex(r.body)},
          {"contentType", r.content_type},
          {"delayMs", r.delay.count()},
          {"headers", pairs_to_json(r.headers)}};
}

Reply reply_from_json(const nlohmann::json& j) {
  Reply r;
  r.status = j.value("status", 200);
  r.body = j.value("body", std::string());
  r.content_type = j.value("contentType", std::string("application/json"));
  r.delay = std::chrono::milliseconds(j.value("delayMs", 0));
  if (j.contains("bodySize")) r = json_of_size(j.at("bodySize").get<std::size_t>());
  if (j.contains("json")) r.body = j.at("json").dump();
  // Binary bodies (archives) come from a file the test wrote, or as hex.
  if (j.contains("bodyFile")) {
    std::ifstream in(j.at("bodyFile").get<std::string>(), std::ios::binary);
    r.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (j.contains("bodyHex")) r.body = from_hex(j.at("bodyHex").get<std::string>());
  if (j.contains("headers")) r.headers = pairs_from_json(j.at("headers"));
  return r;
}

nlohmann::json request_to_json(const Request& r) {
  return {{"method", r.method},
          {"path", r.path},
          {"query", r.query},
          {"headers", pairs_to_json(r.headers)},
          {"body", r.body},
          {"bodyHex", to_hex(r.body)}};
}

Request request_from_json(const nlohmann::json& j) {
  Request r;
  r.method = j.at("method").get<std::string>();
  r.path = j.at("path").get<std::string>();
  r.query = j.at("query").get<std::string>();
  r.headers = pairs_from_json(j.at("headers"));
  r.body = from_hex(j.at("bodyHex").get<std::string>());
  return r;
}

std::string FakeCloud::origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::string refused_origin() {
  // A port that was just listened on and closed again.
  std::string origin;
  {
    FakeCloud probe;
    origin = probe.origin();
  }
  return origin;
}

}  // namespace fake_cloud
