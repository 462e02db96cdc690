// The page files come from the embedded table, brotli-compressed; each is
// decompressed once and kept, so later loads of the page cost a lookup.
#include "shell/assets.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include <brotli/decode.h>

#include "shell/ipc.hpp"
#include "shell/shell.hpp"

namespace zarn::shell {

// Turns a request path into a response built from the embedded files. serve_asset resolves the
// path against the table's names, fetches the decompressed bytes, and picks the MIME type and the
// policy header from the resolved name, not the requested one. Decompressed files stay in a cache
// shared by all callers behind a mutex.
std::optional<std::string> resolve_asset_path(std::span<const std::string_view> paths,
                                              std::string_view request_path) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  auto has = [&](const std::string& name) { return std::ranges::find(paths, name) != paths.end(); };
  // The first match wins: "about" tries "about", "about.html", "about/index.html", then
  // "index.html". An unknown name such as "missing.js" thus yields the index page with status 200
  // and an HTML type.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")})
    if (has(candidate)) return candidate;
  return std::nullopt;
}

std::string_view asset_mime(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},   {".png", "image/png"},  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},
      {".json", "application/json"}, {".woff2", "font/woff2"}};
  for (const auto& [extension, mime] : types)
    if (path.ends_with(extension)) return mime;
  return "application/octet-stream";
}

std::string page_csp(std::string_view configured, std::span<const std::string_view> script_hashes) {
  std::string out(configured);
  out += "; script-src 'self'";
  for (auto hash : script_hashes) {
    out += ' ';
    out += hash;
  }
  return out;
}

std::optional<std::string_view> embedded_file(std::string_view path) {
  static std::mutex mutex;
  // Entries are never erased and map nodes do not move, so returned views stay valid after the
  // lock is released. An empty optional records a missing or undecodable file, which is then not
  // tried again.
  static std::map<std::string, std::optional<std::string>, std::less<>> cache;
  std::lock_guard lock(mutex);
  if (auto it = cache.find(path); it != cache.end()) {
    if (!it->second) return std::nullopt;
    return std::string_view(*it->second);
  }
  const auto table = embedded_assets();
  auto entry = std::ranges::find_if(table, [&](const EmbeddedAsset& asset) { return asset.path == path; });
  std::optional<std::string> bytes;
  if (entry != table.end()) {
    std::string out(entry->size, '\0');
    // Passes the buffer's capacity in and receives the number of bytes written. Output shorter
    // than the table's size is rejected below.
    std::size_t out_size = out.size();
    if (BrotliDecoderDecompress(entry->brotli.size(), entry->brotli.data(), &out_size,
                                reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_DECODER_RESULT_SUCCESS &&
        out_size == entry->size)
      bytes = std::move(out);
  }
  // The view must point into the stored string, since the local one ends with this call.
  auto& slot = cache.emplace(std::string(path), std::move(bytes)).first->second;
  if (!slot) return std::nullopt;
  return std::string_view(*slot);
}

AssetResponse serve_asset(const App& app, std::string_view path) {
  std::vector<std::string_view> paths;
  for (const auto& asset : embedded_assets()) paths.push_back(asset.path);
  auto resolved = resolve_asset_path(paths, path);
  std::optional<std::string_view> bytes = resolved ? embedded_file(*resolved) : std::nullopt;
  // Covers both an unresolved path and a file that failed to decompress.
  if (!bytes) return AssetResponse{.status = 404, .mime = "text/plain", .headers = {}, .body = {}};
  AssetResponse response{.status = 200, .mime = std::string(asset_mime(*resolved)), .headers = {}, .body = std::string(*bytes)};
  // Tests the resolved name, so a request for "/" served from "index.html" also gets the policy.
  if (resolved->ends_with(".html"))
    response.headers.emplace("Content-Security-Policy", page_csp(app.config().csp, embedded_script_hashes()));
  return response;
}

}  // namespace zarn::shell
