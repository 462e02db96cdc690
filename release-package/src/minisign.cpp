// Minisign checking over the platform's Ed25519 and BLAKE2b. A signature
// line starts with the algorithm ("Ed": the message itself is signed, "ED":
// its BLAKE2b-512 digest is) and the 8-byte id of the key; the global
// signature covers the package signature followed by the trusted comment,
// so the comment (and the version it names) cannot be swapped.
#include "release_package/minisign.hpp"

#include <algorithm>
#include <vector>

namespace zarn::release_package {

namespace {

// A character's position in this table is its 6-bit value, so the order must not change. The '='
// sign is left out because decode_base64 handles padding separately.
constexpr std::string_view base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::string_view untrusted_prefix = "untrusted comment: ";
// A key line decodes to 42 bytes, which is 56 base64 characters without padding; a signature line
// decodes to 74 bytes, which is 100 characters ending in one '='.
constexpr std::size_t key_line_bytes = 2 + 8 + 32;
constexpr std::size_t signature_line_bytes = 2 + 8 + 64;

// The text's lines, without their CR LF or LF endings.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the given text, so that text must outlive the result. A final line ending
  // adds no empty last line ("a\nb\n" gives two lines), but an empty line in the middle counts,
  // and callers rely on the exact count.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Nothing here checks the bounds: the caller must already know that the text holds at least offset
// + N bytes, which is why the line sizes are compared before any call.
template <std::size_t N>
std::array<std::uint8_t, N> take(std::string_view from, std::size_t offset) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes_of(from).begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
  return out;
}

}  // namespace

// Strict decoding: the length must be a multiple of four, and a space or line ending is refused
// because it is not in the alphabet. Empty text decodes to an empty string, not to nullopt. For
// example "TQ==" has the values 19 and 16, the group becomes 0x4D0000, and the one byte kept is
// 'M'.
std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    std::uint32_t group = 0;
    int padding = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text[at + i];
      if (c == '=') {
        // Padding only in the last group's last two places.
        if (at + 4 != text.size() || i < 2) return std::nullopt;
        ++padding;
        // Padding still shifts by six bits, so the bytes before it stay at the same place in the
        // 24-bit group.
        group <<= 6;
        continue;
      }
      // A character after '=' inside the group, as in "TQ=A", is refused here.
      if (padding > 0) return std::nullopt;
      const auto value = base64_alphabet.find(c);
      if (value == std::string_view::npos) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    out.push_back(static_cast<char>((group >> 16) & 0xff));
    // One '=' drops the group's last byte and two drop the last two.
    if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

// Takes a bare key line, a two-line key file, or the base64 form of such a file. A bare key line
// also decodes as base64, but to bytes that begin with the algorithm instead of the comment
// prefix, so it stays as it was. The string named file owns the text that lines and key_line point
// into.
std::optional<MinisignKey> parse_minisign_key(std::string_view text) {
  std::string file(text);
  if (auto decoded = decode_base64(text); decoded && decoded->starts_with(untrusted_prefix)) file = *decoded;
  const auto lines = lines_of(file);
  std::string_view key_line;
  if (lines.size() == 1) key_line = lines[0];
  else if (lines.size() == 2 && lines[0].starts_with(untrusted_prefix)) key_line = lines[1];
  else return std::nullopt;
  const auto raw = decode_base64(key_line);
  if (!raw || raw->size() != key_line_bytes || !raw->starts_with("Ed")) return std::nullopt;
  return MinisignKey{.key_id = take<8>(*raw, 2), .key = take<32>(*raw, 10)};
}

// Gives back the trusted comment without its prefix once both signatures hold, so a caller reads
// the comment only after it has been verified. The key id is compared before any cryptography,
// which lets a signature by another key be told apart from a broken one.
std::expected<std::string, SignatureFault> verify_minisign(const MinisignKey& key,
                                                           std::span<const std::uint8_t> message,
                                                           std::string_view signature_text) {
  // The signature text has to be the whole four-line file in base64; unlike a key, the plain file
  // is not accepted here.
  const auto file = decode_base64(signature_text);
  if (!file) return std::unexpected(SignatureFault::Malformed);
  const auto lines = lines_of(*file);
  // The order is fixed: untrusted comment, package signature, trusted comment, global signature.
  // The untrusted comment is checked for its prefix alone, since neither signature covers it.
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
    return std::unexpected(SignatureFault::Malformed);
  const auto line = decode_base64(lines[1]);
  const auto global = decode_base64(lines[3]);
  if (!line || line->size() != signature_line_bytes || !global || global->size() != 64)
    return std::unexpected(SignatureFault::Malformed);
  const bool prehashed = line->starts_with("ED");
  if (!prehashed && !line->starts_with("Ed")) return std::unexpected(SignatureFault::Malformed);
  if (take<8>(*line, 2) != key.key_id) return std::unexpected(SignatureFault::WrongKey);

  const auto signature = take<64>(*line, 10);
  bool valid = false;
  if (prehashed) {
    // An absent digest leaves valid false, so a hashing failure ends as Invalid and never as a
    // pass.
    const auto digest = platform::blake2b_512(message);
    valid = digest && platform::ed25519_verify(key.key, *digest, signature);
  } else {
    valid = platform::ed25519_verify(key.key, message, signature);
  }
  if (!valid) return std::unexpected(SignatureFault::Invalid);

  const auto comment = lines[2].substr(trusted_prefix.size());
  // The signed bytes are the bare 64-byte signature without algorithm or key id, followed by the
  // comment without "trusted comment: ". Any other framing would make the global check fail.
  std::string signed_text(signature.begin(), signature.end());
  signed_text.append(comment);
  if (!platform::ed25519_verify(key.key, bytes_of(signed_text), take<64>(*global, 0)))
    return std::unexpected(SignatureFault::Invalid);
  return std::string(comment);
}

// Compares whole words split at spaces and tabs, so "version:1.2.3" does not satisfy a wanted
// "1.2". The match is on text, not on version order: "v1.2.3" and "1.2.3" differ. Repeated
// separators give empty words, which cannot match.
bool trusted_comment_names_version(std::string_view comment, std::string_view version) {
  const std::string wanted = "version:" + std::string(version);
  while (!comment.empty()) {
    const auto end = comment.find_first_of(" \t");
    if (comment.substr(0, end) == wanted) return true;
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return false;
}

// Every fault of verify_minisign becomes the same message here. Without a version the comment's
// content is not looked at, so a caller that expects a certain release has to pass one.
std::expected<void, std::string> verify_package(const MinisignKey& key, std::span<const std::uint8_t> package,
                                                std::string_view signature_text,
                                                std::optional<std::string_view> version) {
  auto comment = verify_minisign(key, package, signature_text);
  if (!comment) return std::unexpected(std::string("package signature does not hold"));
  if (version && !trusted_comment_names_version(*comment, *version))
    return std::unexpected(std::string("package was signed for another version"));
  return {};
}

}  // namespace zarn::release_package
