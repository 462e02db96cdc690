/*
 * Parses and orders version strings of the semantic versioning kind. Both is_version and
 * compare_versions go through parse_version, which cuts off the build part, then the pre-release
 * part, and reads three numbers from the rest. Comparison looks at the numbers first and at the
 * pre-release identifiers only when those are equal. The build part must be well formed but has no
 * effect on the order, and text that does not parse has no order at all.
 */
#include "release_package/version.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <vector>

namespace zarn::release_package {

namespace {

// MAJOR.MINOR.PATCH[-pre][+build]
struct Version {
  // The array compares from left to right, so the major number decides first. An empty pre means a
  // release.
  std::array<std::uint64_t, 3> core{};
  std::vector<std::string> pre;
};

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// One or more dot-separated, non-empty identifiers of [0-9A-Za-z-]. The
// build part takes the same form: it ends up in file and folder names.
std::optional<std::vector<std::string>> identifiers(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    // Catches empty text, "a..b" and a trailing dot, since each of them leaves an empty part.
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // The build part goes first because it may hold a '-': in "1.0.0+a-b" the dash would otherwise
  // start a pre-release. The pre-release goes before the numbers are split because it may hold
  // dots.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    if (!identifiers(text.substr(plus + 1))) return std::nullopt;
    text = text.substr(0, plus);
  }
  Version v;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1));
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto part = text.substr(0, dot);
    // "0" is fine, "01" is not.
    if (part.size() > 1 && part.front() == '0') return std::nullopt;
    auto value = digits_value(part);
    if (!value) return std::nullopt;
    v.core[i] = *value;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return v;
}

int compare_identifiers(const std::string& a, const std::string& b) {
  const auto na = digits_value(a), nb = digits_value(b);
  // Numbers compare by value, so 2 comes before 10, although "10" sorts before "2" as text.
  if (na && nb) return *na < *nb ? -1 : (*na > *nb ? 1 : 0);
  if (na) return -1;  // numeric identifiers sort first
  if (nb) return 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

// The whole text must be digits: a sign, a space or a value above 64 bits gives nullopt.
std::optional<std::uint64_t> digits_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_version(std::string_view text) { return parse_version(text).has_value(); }

// Gives -1, 0 or 1, or nullopt if either side is no version; callers must not take that for equal.
// "1.0.0-rc.2" against "1.0.0-rc.10" ties on "rc", then 2 < 10 gives -1.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  if (va->core != vb->core) return va->core < vb->core ? -1 : 1;
  if (va->pre.empty() || vb->pre.empty()) {
    if (va->pre.empty() == vb->pre.empty()) return 0;
    return va->pre.empty() ? 1 : -1;  // a pre-release comes before its release
  }
  for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i)
    if (const int c = compare_identifiers(va->pre[i], vb->pre[i]); c != 0) return c;
  // With a common start the shorter list comes first: "alpha" before "alpha.1".
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

}  // namespace zarn::release_package
