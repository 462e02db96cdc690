// The page files embedded in the program at build time (tools/embed_ui turns
// ui/dist into ui_assets.gen.cpp). Stored brotli-compressed; the shell
// decompresses each entry once, on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zarn::shell {

struct EmbeddedAsset {
  std::string_view path;                // relative, "/"-separated: "index.html", "assets/index-3f2a.js"
  std::span<const std::uint8_t> brotli; // the file's bytes, brotli-compressed
  std::size_t size;                     // the file's size once decompressed
};

// Every embedded file, sorted by path.
std::span<const EmbeddedAsset> embedded_assets() noexcept;

// The CSP hash sources of the page's scripts ("'sha256-<base64>'"), in the
// order the CSP lists them.
std::span<const std::string_view> embedded_script_hashes() noexcept;

}  // namespace zarn::shell
