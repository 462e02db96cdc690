/*
 * Converts text between UTF-8 and UTF-16, turns file times into Unix seconds and writes whole
 * buffers to handles, keeping no state between calls. Both conversions measure a piece, grow the
 * output by that much, then convert straight into the new space. A failed write comes back as an
 * error result, while a piece that measures as zero adds nothing to the text.
 */
#include "win.hpp"

#include <algorithm>
#include <limits>

namespace platform::win {

namespace {

// The conversion calls take int lengths; longer text is converted in pieces
// that never split a character (a surrogate pair, or a UTF-8 sequence).
constexpr std::size_t piece_limit = 1u << 30;

}  // namespace

std::wstring widen(std::string_view utf8) {
  std::wstring out;
  while (!utf8.empty()) {
    std::size_t take = utf8.size();
    if (take > piece_limit) {
      take = piece_limit;
      while (take > 0 && (static_cast<unsigned char>(utf8[take]) & 0xC0) == 0x80) --take;
    }
    const int in_len = static_cast<int>(take);
    // A null output only asks for the length. Flags of 0 leave out MB_ERR_INVALID_CHARS, which
    // would fail the call on bad bytes.
    const int need = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in_len, nullptr, 0);
    if (need > 0) {
      const std::size_t at = out.size();
      out.resize(at + static_cast<std::size_t>(need));
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in_len, out.data() + at, need);
    }
    utf8.remove_prefix(take);
  }
  return out;
}

std::string narrow(std::wstring_view utf16) {
  std::string out;
  while (!utf16.empty()) {
    std::size_t take = utf16.size();
    if (take > piece_limit) {
      take = piece_limit;
      // A piece that would end in a high surrogate leaves it to the next piece, where its low half
      // follows.
      if (utf16[take - 1] >= 0xD800 && utf16[take - 1] <= 0xDBFF) --take;
    }
    const int in_len = static_cast<int>(take);
    const int need = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in_len, nullptr, 0, nullptr, nullptr);
    if (need > 0) {
      const std::size_t at = out.size();
      out.resize(at + static_cast<std::size_t>(need));
      ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in_len, out.data() + at, need, nullptr, nullptr);
    }
    utf16.remove_prefix(take);
  }
  return out;
}

std::int64_t file_time_to_unix_seconds(std::uint64_t file_time) noexcept {
  // Valid FILETIME counts stay below 2^63, so the difference always fits.
  const auto since_epoch =
      static_cast<std::int64_t>(std::min<std::uint64_t>(file_time, std::numeric_limits<std::int64_t>::max())) -
      unix_epoch_as_file_time;
  const std::int64_t seconds = since_epoch / 10'000'000;
  // Division truncates towards zero, so a negative remainder needs one second less: a difference
  // of -1 tick divides to 0 and becomes -1.
  return since_epoch % 10'000'000 < 0 ? seconds - 1 : seconds;
}

IoResult<void> write_all(HANDLE handle, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(handle, bytes, chunk, &written, nullptr)) return last_error();
    // Success with nothing written would otherwise repeat this loop for ever.
    if (written == 0) return std::unexpected(IoError::custom(IoKind::WriteZero, "failed to write whole buffer"));
    bytes += written;
    size -= written;
  }
  return {};
}

}  // namespace platform::win
