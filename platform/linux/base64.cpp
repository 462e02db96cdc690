#include "platform/base64.hpp"

#include <algorithm>
#include <climits>

#include <openssl/evp.h>

namespace platform {

namespace {
bool in_alphabet(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}
}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  std::size_t written = 0;
  // EVP_EncodeBlock takes an int length; encode in whole 3-byte groups.
  constexpr std::size_t chunk = 3 * 1024 * 1024;
  for (std::size_t at = 0; at < data.size(); at += chunk) {
    const auto slice = data.subspan(at, std::min(chunk, data.size() - at));
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written), slice.data(),
                                  static_cast<int>(slice.size()));
    written += static_cast<std::size_t>(n);
  }
  out.resize(written);
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode_canonical(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), in_alphabet)) return std::nullopt;
  if (text.empty()) return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - padding);
  // Non-zero unused bits decode too; only the text that encodes back to
  // itself is the canonical one.
  if (base64_encode(out) != text) return std::nullopt;
  return out;
}

}  // namespace platform
