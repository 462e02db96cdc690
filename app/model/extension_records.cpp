// The extension's manifest as the desktop reads it, and the update status
// and progress records it writes for the UI.
#include "model/extension_records.hpp"

#include <type_traits>

#include "desktop_core/text.hpp"
#include "model/json_forms.hpp"

namespace model {
namespace {

namespace json = desktop_core::json;
using json::Presence;

// Only permissions may be left out, which leaves an empty list. The version number is read as
// eight bits, so 3 fits and 300 is refused.
constexpr json::RecordReader manifest("Manifest", std::array{
    json::read_field<&Manifest::manifest_version, json::read_u8>({"manifest_version"}),
    json::read_field<&Manifest::version, json::read_string>({"version"}),
    json::read_field<&Manifest::key, json::read_string>({"key"}),
    json::read_field<&Manifest::permissions, json::read_seq<json::read_string>>({"permissions", Presence::Defaulted}),
});

constexpr std::string_view invalid_path_text = "path contains invalid UTF-8 characters";

// Paths are bytes on Linux and UTF-16 on Windows; only valid Unicode can be
// written as a JSON string.
template <class String>
std::optional<std::string> utf8_text(const String& native, const std::filesystem::path& path) {
  // The branch is chosen at compile time from the path's character type. This has to stay a
  // template: the discarded branch is then not instantiated, and returning a wide native string as
  // std::string would not compile.
  if constexpr (std::is_same_v<typename String::value_type, char>) {
    if (!desktop_core::text::is_utf8(native)) return std::nullopt;
    return native;
  } else {
    // Checks that surrogates come in pairs. D83D DE00 passes as one character, D83D 0041 fails at
    // the second unit, and DE00 with no high half before it fails at once.
    for (std::size_t i = 0; i < native.size(); ++i) {
      const auto unit = static_cast<std::uint32_t>(native[i]);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        // A high surrogate in the last position has no partner; this test must precede the read of
        // the next unit.
        if (i + 1 >= native.size()) return std::nullopt;
        const auto next = static_cast<std::uint32_t>(native[i + 1]);
        if (next < 0xDC00 || next > 0xDFFF) return std::nullopt;
        // Steps over the low half just checked. Without it the next turn would see that half alone
        // and refuse a valid path.
        ++i;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        return std::nullopt;
      }
    }
    // Converts only after the check, so the input is well-formed UTF-16 by now. u8string gives
    // char8_t in C++20, which std::string does not take, hence the copy byte by byte.
    const auto bytes = path.u8string();
    std::string out;
    out.reserve(bytes.size());
    for (char8_t byte : bytes) out.push_back(static_cast<char>(byte));
    return out;
  }
}

}  // namespace

json::Decoded<Manifest> read_manifest(std::string_view text) {
  return manifest.read_text(text);
}

json::Ordered to_json(const UpdateStatus& status) {
  json::Ordered out = json::Ordered::object();
  if (std::holds_alternative<update_status::Unconfigured>(status)) {
    out["status"] = "unconfigured";
  } else if (std::holds_alternative<update_status::Current>(status)) {
    out["status"] = "current";
  } else {
    // Relies on Available being the one alternative left. If the variant gains another, std::get
    // throws std::bad_variant_access here until a branch is added.
    const auto& available = std::get<update_status::Available>(status);
    out["status"] = "available";
    out["version"] = available.version;
    // An available update has both notes and date in its record, null when none; the other two
    // states write status alone.
    out["notes"] = or_null(available.notes);
    out["date"] = or_null(available.date);
  }
  return out;
}

json::Ordered to_json(const UpdateProgress& progress) {
  json::Ordered out = json::Ordered::object();
  if (const auto* downloading = std::get_if<update_progress::Downloading>(&progress)) {
    out["stage"] = "downloading";
    out["downloaded"] = downloading->downloaded;
    // The key stays while the size is unknown: 4096 bytes with no total gives downloaded 4096 and
    // total null.
    out["total"] = or_null(downloading->total);
  } else if (std::holds_alternative<update_progress::Verifying>(progress)) {
    out["stage"] = "verifying";
  } else {
    // Unlike the update status above, this last branch does not check the alternative, so a new
    // stage without its own branch would be reported as installing.
    out["stage"] = "installing";
  }
  return out;
}

json::Decoded<json::Ordered> to_json(const DiagnosticsExport& exported) {
  auto path = utf8_text(exported.path.native(), exported.path);
  // A path that cannot be written as text fails the whole export record, so the caller gets an
  // error and neither the password nor a path altered to fit.
  if (!path) return std::unexpected(std::string(invalid_path_text));
  json::Ordered out = json::Ordered::object();
  out["path"] = std::move(*path);
  out["revealed"] = exported.revealed;
  out["password"] = exported.password;
  return out;
}

// portal_page_names and portal_page_titles both follow the order of PortalPage, so a page added in
// the middle must go to the same place in all three.
json::Decoded<PortalPage> read_portal_page(const json::Value& value) {
  return json::read_enum<PortalPage>(value, portal_page_names);
}
json::Decoded<DocumentKind> read_document_kind(const json::Value& value) {
  return json::read_enum<DocumentKind>(value, document_kind_names);
}
json::Decoded<ToolboxDestination> read_toolbox_destination(const json::Value& value) {
  return json::read_enum<ToolboxDestination>(value, toolbox_destination_names);
}

}  // namespace model
