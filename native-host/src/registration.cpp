// The registration file beside the host: where it is looked for, how it is
// read (the manifest's keys, strictly typed) and what makes it ours. A file
// that is present but wrong is an error, never a silent fall-back.
#include "native_host/registration.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "desktop_core/json.hpp"
#include "platform/file.hpp"
#include "platform/path_text.hpp"

namespace native_host {
namespace {

using desktop_core::json::Value;
using platform::IoError;
using platform::IoKind;

// Returns the bare unexpected, which converts to any IoResult, so functions with different value
// types can share it.
std::unexpected<IoError> invalid(std::string message) {
  return std::unexpected(IoError::custom(IoKind::InvalidData, std::move(message)));
}

// The manifest's values after the type checks only; their content is judged later in
// check_registration. The list of origins is already reduced to its single entry.
struct Registration {
  std::string name;
  std::string path;
  std::string type;
  std::string allowed_origin;
};

// The manifest's four keys, each required; other keys are ignored.
platform::IoResult<Registration> read_registration(const Value& value) {
  if (!value.is_object()) return invalid("invalid type, expected struct Registration");
  // The order ties three places together: texts is filled by the same index and then moved into
  // name, path and type at the end.
  constexpr std::array<std::string_view, 3> text_keys = {"name", "path", "type"};
  std::array<std::string, 3> texts;
  for (std::size_t i = 0; i < text_keys.size(); ++i) {
    const auto member = value.find(std::string(text_keys[i]));
    if (member == value.end()) return invalid(fmt::format("missing field `{}`", text_keys[i]));
    if (!member->is_string()) return invalid(fmt::format("invalid type for `{}`, expected a string", text_keys[i]));
    texts[i] = member->get<std::string>();
  }
  const auto origins = value.find("allowed_origins");
  if (origins == value.end()) return invalid("missing field `allowed_origins`");
  if (!origins->is_array()) return invalid("invalid type for `allowed_origins`, expected a sequence");
  // Exactly one origin, because the caller gets a single one to compare with: an empty list and a
  // list of two are both refused.
  if (origins->size() != 1) {
    return invalid(fmt::format("invalid length {} for `allowed_origins`, expected 1", origins->size()));
  }
  if (!origins->front().is_string()) return invalid("invalid type in `allowed_origins`, expected a string");
  return Registration{std::move(texts[0]), std::move(texts[1]), std::move(texts[2]),
                      origins->front().get<std::string>()};
}

// The length is fixed: 19 characters of scheme, 32 of id and the closing slash, 52 in all. It is
// tested first, so back() and substr() below never meet a text that is too short.
bool is_extension_origin(std::string_view origin) noexcept {
  constexpr std::string_view scheme = "chrome-extension://";
  if (origin.size() != scheme.size() + 33 || !origin.starts_with(scheme) || origin.back() != '/') return false;
  const std::string_view id = origin.substr(scheme.size(), 32);
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

// Takes one dot-separated piece per turn, each needing at least one of a-z, 0-9 or underscore. For
// "a." the first turn accepts "a" and leaves an empty rest, which the second turn refuses; "",
// ".a" and "a..b" fail the same way.
bool is_host_name(std::string_view name) noexcept {
  for (;;) {
    const std::size_t dot = name.find('.');
    const std::string_view piece = name.substr(0, dot);
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        })) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

}  // namespace

// Has three outcomes: no value when there is no file, an error when it cannot be read or is not
// ours, and otherwise the allowed origin.
platform::IoResult<std::optional<std::string>> check_registration(const std::filesystem::path& executable_path) {
  const std::filesystem::path file = executable_path.parent_path() / registration_file_name;
  auto bytes = platform::read_file(file);
  if (!bytes) {
    // Only a missing file counts as not registered; a file that exists but cannot be opened stays
    // an error.
    if (bytes.error().kind == IoKind::NotFound) return std::nullopt;
    return std::unexpected(std::move(bytes.error()));
  }

  // Duplicate keys are refused, since with two "path" members the one checked here need not be the
  // one another reader uses.
  auto parsed = desktop_core::json::parse(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), {.refuse_duplicate_keys = true});
  if (!parsed) {
    // A file cut short keeps a kind of its own, apart from one with wrong content.
    const IoKind kind =
        parsed.error().kind == desktop_core::json::ParseErrorKind::Eof ? IoKind::UnexpectedEof : IoKind::InvalidData;
    return std::unexpected(IoError::custom(kind, std::move(parsed.error().message)));
  }
  auto registration = read_registration(*parsed);
  if (!registration) return std::unexpected(std::move(registration.error()));

  // A relative path may only be the executable's own file name, written
  // exactly so: anything else could name another program.
  std::filesystem::path declared;
  if (platform::is_absolute_path_text(registration->path)) {
    declared = platform::path_from_utf8(registration->path);
  } else {
    const std::string own_name = platform::path_to_utf8(executable_path.filename());
    // The empty test matters when the executable path has no file name, as an empty "path" would
    // then match. For an executable host.exe, "host.exe" passes but "./host.exe" does not.
    if (own_name.empty() || registration->path != own_name) {
      return invalid(std::string(invalid_registration_path_text));
    }
    declared = executable_path;
  }

  // The text rules come before the file system is asked to resolve the declared path. The name is
  // checked for its form only, not against a fixed value.
  if (!is_extension_origin(registration->allowed_origin) || !is_host_name(registration->name) ||
      registration->type != "stdio") {
    return invalid(std::string(invalid_registration_text));
  }

  // Both paths go through the same call, so they are compared in one form and not as written. A
  // declared program that does not exist ends as an error here, not as the empty result of a
  // missing registration file.
  auto declared_canonical = platform::canonicalize(declared);
  if (!declared_canonical) return std::unexpected(std::move(declared_canonical.error()));
  auto own_canonical = platform::canonicalize(executable_path);
  if (!own_canonical) return std::unexpected(std::move(own_canonical.error()));
  if (*declared_canonical != *own_canonical) return invalid(std::string(invalid_registration_text));

  return std::move(registration->allowed_origin);
}

}  // namespace native_host
