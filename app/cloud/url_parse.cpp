// Address parsing of our own, for the build without libcurl (Windows): the
// generic form scheme://[user[:password]@]host[:port]/path?query#fragment
// read as libcurl reads it, so both builds answer the same: scheme and host
// in lower case, a port only when it is not the scheme's default, dot
// segments of the path removed, an empty path read as "/", and the query
// and fragment kept exactly as written (an empty "?" still counts).
#include <algorithm>
#include <charconv>

#include "cloud/url.hpp"

namespace zarn::cloud {

namespace {

bool is_alpha(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Comparing as unsigned lets the bytes of UTF-8 text through; as signed chars they would be
// negative and count as controls.
bool plain_text(std::string_view text) {
  return std::ranges::none_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f || c == '\\';
  });
}

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !is_alpha(scheme.front())) return false;
  return std::ranges::all_of(scheme, [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

bool valid_host_name(std::string_view host) {
  return !host.empty() && std::ranges::all_of(host, [](char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

// Takes the text between the brackets. A zone suffix as in "fe80::1%eth0" is refused, since "%" is
// not among the characters accepted.
bool valid_ipv6_literal(std::string_view inside) {
  return !inside.empty() && std::ranges::all_of(inside, [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
  });
}

// For an unlisted scheme the empty result compares unequal to every number, so parse_url keeps
// whatever port was written.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view input) {
  std::string out;
  // Moves the path piece by piece from input to out. For "/a/b/../c", out grows to "/a/b", the
  // "/../" step cuts it back to "/a", and "/c" is then added, giving "/a/c".
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      // Leaves the slash after the dots in input, because the next segment is copied with its
      // leading slash. A closing "/.." becomes "/", so "/a/.." ends as "/" and not as an empty
      // path.
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const auto slash = out.rfind('/');
      // With no segment left to drop, out stays empty, so "/../x" gives "/x" and cannot climb
      // above the root.
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The search starts at 1 to pass over the segment's own leading slash; from 0 it would find
      // that slash, take an empty segment and never shorten input.
      const auto next = input.find('/', 1);
      const auto segment = input.substr(0, next);
      out += segment;
      input.remove_prefix(segment.size());
    }
  }
  return out;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  // Blanks, controls and backslashes are read differently by browsers and
  // parsers; an address carrying them is no address here.
  if (text.empty() || !plain_text(text)) return std::nullopt;
  const auto separator = text.find("://");
  if (separator == std::string_view::npos || !valid_scheme(text.substr(0, separator))) return std::nullopt;
  Url url;
  url.scheme = lower(text.substr(0, separator));
  std::string_view rest = text.substr(separator + 3);

  // The fragment is cut off before the query is looked for, since a "?" after "#" belongs to the
  // fragment. Both go before the path search, so that a "/" inside them is not taken as the start
  // of the path.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
    url.query = std::string(rest.substr(mark + 1));
    rest = rest.substr(0, mark);
  }
  const auto path_at = rest.find('/');
  std::string_view authority = rest.substr(0, path_at);
  const std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);

  // The last "@" ends the user part and the first ":" within it starts the password:
  // "a@b:c:d@host" gives user "a@b", password "c:d" and host "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    url.user = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) url.password = std::string(userinfo.substr(colon + 1));
    authority = authority.substr(at + 1);
  }

  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  // A bracketed address has colons of its own, so its port is looked for only after the "]". The
  // brackets stay in host, which lets origin() and text() write the address back unchanged.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || !valid_ipv6_literal(authority.substr(1, close - 1))) return std::nullopt;
    host = authority.substr(0, close + 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      has_port = true;
      port = after.substr(1);
    }
  } else {
    if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
      has_port = true;
      port = authority.substr(colon + 1);
      host = authority.substr(0, colon);
    }
    if (!valid_host_name(host)) return std::nullopt;
  }
  url.host = lower(host);
  // A bare colon, as in "host:", counts as no port.
  if (has_port && !port.empty()) {
    std::uint16_t number = 0;
    // Reading into 16 bits makes 65536 an out-of-range error, and the end check refuses leftovers
    // such as "80x" or the "1:2" of "host:1:2".
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (error != std::errc() || end != port.data() + port.size()) return std::nullopt;
    // Relies on url.scheme being in lower case already. Port 80 is dropped for http but kept for
    // https.
    if (default_port(url.scheme) != number) url.port = number;
  }
  url.path = path.empty() ? std::string("/") : remove_dot_segments(path);
  if (url.path.empty()) url.path = "/";
  return url;
}

}  // namespace zarn::cloud
