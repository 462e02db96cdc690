// The extension manifest, self-update and diagnostics results, and the
// names of the toolbox pages, documents and destinations.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop_core/json.hpp"
#include "desktop_core/json_decode.hpp"

namespace model {

// The fields of `manifest.json` that the package check reads.
struct Manifest {
  std::uint8_t manifest_version = 0;
  std::string version;
  std::string key;  // public key in base64; the extension id derives from it
  std::vector<std::string> permissions;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

namespace update_status {
struct Unconfigured {};
struct Current {};
struct Available {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
};
}  // namespace update_status
using UpdateStatus = std::variant<update_status::Unconfigured, update_status::Current, update_status::Available>;

namespace update_progress {
struct Downloading {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;  // none until the size is known
};
struct Verifying {};
struct Installing {};
}  // namespace update_progress
using UpdateProgress =
    std::variant<update_progress::Downloading, update_progress::Verifying, update_progress::Installing>;

struct DiagnosticsExport {
  std::filesystem::path path;
  bool revealed = false;  // shown selected in the file manager
  std::string password;   // shown once by the UI
};

enum class PortalPage { Order, Support, OnlineSupport, Download, Promotion, Help, Announcement };
inline constexpr std::array<std::string_view, 7> portal_page_names{
    "order", "support", "onlineSupport", "download", "promotion", "help", "announcement"};
// The window title the portal shows for each page.
inline constexpr std::array<std::string_view, 7> portal_page_titles{
    "产品订购", "客服", "在线客服", "插件下载", "推广中心", "帮助", "公告"};

enum class DocumentKind { Help, Announcement };
inline constexpr std::array<std::string_view, 2> document_kind_names{"help", "announcement"};

enum class ToolboxDestination { PlatformPlugin, TemuSeller, SemiTemuSeller, SheinSeller };
inline constexpr std::array<std::string_view, 4> toolbox_destination_names{"platformPlugin", "temuSeller",
                                                                           "semiTemuSeller", "sheinSeller"};

// The bytes of `manifest.json`: one record, then only white space.
desktop_core::json::Decoded<Manifest> read_manifest(std::string_view text);

desktop_core::json::Ordered to_json(const UpdateStatus& status);
desktop_core::json::Ordered to_json(const UpdateProgress& progress);
// Fails with "path contains invalid UTF-8 characters" for a path that is
// not valid Unicode.
desktop_core::json::Decoded<desktop_core::json::Ordered> to_json(const DiagnosticsExport& exported);

desktop_core::json::Decoded<PortalPage> read_portal_page(const desktop_core::json::Value& value);
desktop_core::json::Decoded<DocumentKind> read_document_kind(const desktop_core::json::Value& value);
desktop_core::json::Decoded<ToolboxDestination> read_toolbox_destination(const desktop_core::json::Value& value);

}  // namespace model
